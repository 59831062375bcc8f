// Does to a top-level window what a player does, for the launcher checks of
// tests/window/wine_test.sh: waits up to 30 seconds for a shown window of class CLASS,
// then minimises it, closes it (as the close button does), or, for a file dialog,
// writes its title to standard output, types FOLDER into its file name box and presses
// its Open button, as a player picks a folder in Wine's dialog.
//   window_tool minimise|close CLASS
//   window_tool pick CLASS FOLDER
// clang-format off
#include "platform/internal/win_utf.h"
#include <dlgs.h>
// clang-format on

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  const std::string action = argc >= 3 ? argv[1] : "";
  if (!((action == "minimise" || action == "close") && argc == 3) &&
      !(action == "pick" && argc == 4)) {
    std::fputs("usage: window_tool minimise|close CLASS | window_tool pick CLASS FOLDER\n", stderr);
    return 2;
  }
  const std::wstring windowClass = tq::win::Wide(argv[2]);
  for (int tries = 0; tries < 300; ++tries) {
    HWND window = FindWindowW(windowClass.c_str(), nullptr);
    if (window && IsWindowVisible(window)) {
      if (action == "close") return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
      if (action == "pick") {
        Sleep(500);  // A dialog just shown may still be filling itself in.
        wchar_t title[512] = {};
        GetWindowTextW(window, title, 512);
        const std::string line = tq::win::Narrow(title) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        if (!SetDlgItemTextW(window, edt1, tq::win::Wide(argv[3]).c_str())) return 1;
        return PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                            reinterpret_cast<LPARAM>(GetDlgItem(window, IDOK)))
                   ? 0
                   : 1;
      }
      ShowWindow(window, SW_MINIMIZE);
      return IsIconic(window) ? 0 : 1;
    }
    Sleep(100);
  }
  std::fprintf(stderr, "no window of class %s appeared\n", argv[2]);
  return 1;
}
