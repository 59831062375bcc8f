// Waits for a message box to appear on the desktop, writes its caption and its text
// to standard output (UTF-8, one line each) and presses its OK button, as a player
// would. Exit status 1 when none appears within 60 seconds.
//   dialog_answer
#include <cstdio>
#include <string>

#include "platform/internal/win_utf.h"

int main() {
  for (int tries = 0; tries < 600; ++tries) {
    if (HWND dialog = FindWindowW(L"#32770", nullptr)) {
      wchar_t caption[512] = {};
      wchar_t text[4096] = {};
      GetWindowTextW(dialog, caption, 512);
      // A message box shows its text in the static control with the id 0xFFFF. A box
      // found while it is still being made has no text yet: look again.
      if (GetDlgItemTextW(dialog, 0xFFFF, text, 4096) == 0) {
        Sleep(100);
        continue;
      }
      const std::string out = tq::win::Narrow(caption) + "\n" + tq::win::Narrow(text) + "\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
      PostMessageW(dialog, WM_COMMAND, IDOK, 0);
      return 0;
    }
    Sleep(100);
  }
  std::fputs("no message box appeared\n", stderr);
  return 1;
}
