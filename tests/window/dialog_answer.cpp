// Waits for a message box to appear on the desktop, writes its caption and its text
// to standard output (UTF-8, one line each) and presses the button BUTTON (ok, yes or
// no), as a player would. Exit status 1 when none appears within 60 seconds.
//   dialog_answer ok|yes|no
#include <cstdio>
#include <string>

#include "platform/internal/win_utf.h"

int main(int argc, char** argv) {
  const std::string button = argc == 2 ? argv[1] : "";
  const WPARAM command = button == "ok"    ? IDOK
                         : button == "yes" ? IDYES
                         : button == "no"  ? IDNO
                                           : 0;
  if (command == 0) {
    std::fputs("usage: dialog_answer ok|yes|no\n", stderr);
    return 2;
  }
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
      PostMessageW(dialog, WM_COMMAND, command, 0);
      return 0;
    }
    Sleep(100);
  }
  std::fputs("no message box appeared\n", stderr);
  return 1;
}
