// A stand-in program for the Windows launch tests. It writes down how it was started
// into the file that TQ_RECORD_FILE names (under another name first, then moved, so
// that the file appears complete): the raw command line, the arguments as
// CommandLineToArgvW splits it, the current folder, the kinds of its standard handles,
// whether the handle whose number TQ_PROBE_HANDLE holds was inherited, and its
// process id. Each item is written as its length in bytes, a colon, the UTF-8 text
// and a line feed. It then keeps running while a file of the record's name followed by
// ".hold" exists.
// Order matters: windows.h (through the preamble) must come before shellapi.h.
// clang-format off
#include "platform/internal/win_preamble.h"
#include <shellapi.h>
// clang-format on

#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::wstring Env(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

void Item(std::string& out, const std::string& text) {
  out += std::to_string(text.size()) + ":" + text + "\n";
}

std::string HandleKind(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_DISK: return "disk";
    case FILE_TYPE_PIPE: return "pipe";
    default: return "unknown";
  }
}

}  // namespace

int wmain() {
  const std::wstring target = Env(L"TQ_RECORD_FILE");
  if (target.empty()) return 2;

  std::string out;
  const wchar_t* line = GetCommandLineW();
  Item(out, Utf8(line));
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line, &argc);
  Item(out, std::to_string(argc));
  for (int i = 0; i < argc; ++i) Item(out, Utf8(argv[i]));
  LocalFree(argv);

  wchar_t dir[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, dir);
  Item(out, Utf8(std::wstring(dir, n)));
  Item(out, HandleKind(STD_INPUT_HANDLE));
  Item(out, HandleKind(STD_OUTPUT_HANDLE));
  Item(out, HandleKind(STD_ERROR_HANDLE));
  // Writing to standard output must work (the null device swallows it).
  DWORD written = 0;
  Item(out, WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "x", 1, &written, nullptr) && written == 1
                ? "writable"
                : "not writable");
  std::string inherited = "no probe";
  if (const std::wstring probe = Env(L"TQ_PROBE_HANDLE"); !probe.empty()) {
    HANDLE h =
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(probe.c_str(), nullptr, 10)));
    // The probe is a signalled manual-reset event in the parent; an inherited copy
    // would be one here.
    inherited = WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? "inherited" : "closed";
  }
  Item(out, inherited);
  Item(out, std::to_string(GetCurrentProcessId()));

  const std::wstring part = target + L".part";
  HANDLE f = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  WriteFile(f, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
  CloseHandle(f);
  if (!MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
  // A game that is still being played, for as long as the test keeps its hold file.
  const std::wstring hold = target + L".hold";
  while (GetFileAttributesW(hold.c_str()) != INVALID_FILE_ATTRIBUTES) Sleep(50);
  return 0;
}
