// UTF-8 <-> UTF-16 for the Win32 platform files (the rest of the program speaks UTF-8),
// the system's text and the kind of a Win32 error code, and a kernel handle.
// Only the *_windows.cpp, *_winhttp.cpp and *_bcrypt.cpp files include this header.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/internal/win_preamble.h"

namespace tq::win {

/// UTF-8 to UTF-16. Bytes that are not valid UTF-8 become U+FFFD.
inline std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

/// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
inline std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

/// The system's message for a Win32 error code, in UTF-8, without the trailing
/// full stop and line break, and starting with a lower-case letter ("the system
/// cannot find the file specified"); empty when the system has none.
inline std::string MessageText(DWORD code, HMODULE module = nullptr) {
  wchar_t* buf = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  DWORD n = FormatMessageW(flags, module, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 && buf == nullptr)
    n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) return text;
  const bool acronym = text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z';
  if (!acronym && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

/// MessageText, or "error <code>" when the system has no message for the code.
inline std::string ErrorText(DWORD code, HMODULE module = nullptr) {
  std::string text = MessageText(code, module);
  return text.empty() ? "error " + std::to_string(code) : text;
}

inline ErrorKind ErrorKindOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: return ErrorKind::NotFound;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ErrorKind::DiskFull;

    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED: return ErrorKind::PermissionDenied;
    default: return ErrorKind::Other;
  }
}

/// "<context>: <system text>", with the code's kind.
inline Error SystemError(const std::string& context, DWORD code) {
  return Error(context + ": " + ErrorText(code), ErrorKindOf(code));
}

/// "<op> <path>[ <other>]: <system text>", at the file `path` (Error::AtFile).
inline Error SystemErrorAt(const std::string& op, const std::string& path, DWORD code,
                           const std::string& other = {}) {
  const std::string context = op + " " + path + (other.empty() ? "" : " " + other);
  return Error::AtFile(context, path, Error(ErrorText(code), ErrorKindOf(code)));
}

/// A kernel handle closed on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  ~Handle() { Reset(); }
  void Reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace tq::win
