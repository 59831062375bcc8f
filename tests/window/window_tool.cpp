// Does to a top-level window what a player does, for the launcher checks of
// tests/window/wine_test.sh: waits up to 30 seconds for the window of class CLASS, then
// minimises it or closes it (as the close button does).
//   window_tool minimise|close CLASS
#include <cstdio>
#include <string>

#include "platform/internal/win_utf.h"

int main(int argc, char** argv) {
  const std::string action = argc == 3 ? argv[1] : "";
  if (action != "minimise" && action != "close") {
    std::fputs("usage: window_tool minimise|close CLASS\n", stderr);
    return 2;
  }
  const std::wstring windowClass = tq::win::Wide(argv[2]);
  for (int tries = 0; tries < 300; ++tries) {
    if (HWND window = FindWindowW(windowClass.c_str(), nullptr)) {
      if (action == "close") return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
      ShowWindow(window, SW_MINIMIZE);
      return IsIconic(window) ? 0 : 1;
    }
    Sleep(100);
  }
  std::fprintf(stderr, "no window of class %s appeared\n", argv[2]);
  return 1;
}
