// Does to a top-level window what a player does, for the launcher checks of
// tests/window/wine_test.sh: waits up to 30 seconds for the window of class CLASS, then
// minimises it, closes it (as the close button does), or presses its OK button (a
// dialog's), writing its title to standard output first.
//   window_tool minimise|close|ok CLASS
#include <cstdio>
#include <string>

#include "platform/internal/win_utf.h"

int main(int argc, char** argv) {
  const std::string action = argc == 3 ? argv[1] : "";
  if (action != "minimise" && action != "close" && action != "ok") {
    std::fputs("usage: window_tool minimise|close|ok CLASS\n", stderr);
    return 2;
  }
  const std::wstring windowClass = tq::win::Wide(argv[2]);
  for (int tries = 0; tries < 300; ++tries) {
    if (HWND window = FindWindowW(windowClass.c_str(), nullptr)) {
      if (action == "close") return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
      if (action == "ok") {
        wchar_t title[512] = {};
        GetWindowTextW(window, title, 512);
        const std::string line = tq::win::Narrow(title) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        return PostMessageW(window, WM_COMMAND, IDOK, 0) ? 0 : 1;
      }
      ShowWindow(window, SW_MINIMIZE);
      return IsIconic(window) ? 0 : 1;
    }
    Sleep(100);
  }
  std::fprintf(stderr, "no window of class %s appeared\n", argv[2]);
  return 1;
}
