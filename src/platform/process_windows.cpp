// Starting programs with CreateProcessW. The argument list becomes one command line
// that the child's CommandLineToArgvW (or the C runtime's equivalent) turns back into
// exactly the same list. Start errors are worded like Go's os/exec on Windows
// ("fork/exec C:\games\d2.exe: <system text>", "chdir C:\games: <system text>").
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/internal/process_start.h"
#include "platform/internal/win_command_line.h"
#include "platform/internal/win_utf.h"
#include "platform/process.h"

namespace tq {
namespace {

Error OsError(const std::string& op, DWORD code) {
  return Error::Wrap(op, Error(win::ErrorText(code), win::ErrorKindOf(code)));
}

// The program's own name: CommandLineToArgvW reads it up to the next blank or tab, or,
// when it starts with a quotation mark, up to the next one, without escapes. Paths
// cannot hold quotation marks, so enclosing is all it needs.
void AppendProgram(std::wstring& line, const std::wstring& program) {
  bool enclose = program.empty();
  for (wchar_t c : program)
    if (c == L' ' || c < 0x20 || c == 0x7f) enclose = true;
  if (enclose) line += L'"';
  line += program;
  if (enclose) line += L'"';
}

// One argument after the first: left alone unless it is empty or holds a blank, a tab
// or a quotation mark; otherwise enclosed in quotation marks, with each quotation mark
// escaped by a backslash and the backslashes before a quotation mark (also the closing
// one) doubled.
void AppendArgument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(2 * backslashes + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

// Starts `application` (an exact path; no search) with `commandLine` in `dir` (empty:
// the launcher's own) and returns without waiting. The standard handles are the null
// device, and that one handle is the only one the child inherits.
Status Spawn(const std::wstring& application, std::wstring commandLine, const std::string& dir,
             const std::string& op, std::shared_ptr<std::atomic<bool>> running = nullptr) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul.valid()) return Fail(OsError("open NUL", GetLastError()));

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return Fail(OsError(op, GetLastError()));
  HANDLE inherited[] = {nul.get()};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    const DWORD err = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    return Fail(OsError(op, err));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = nul.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = attributes;

  const std::wstring wdir = win::Wide(dir);
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                 dir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi);
  const DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!ok) return Fail(OsError(op, err));
  CloseHandle(pi.hThread);
  if (!running) {
    CloseHandle(pi.hProcess);
    return {};
  }
  // Nobody waits for the program but this thread, which tells when it has ended.
  try {
    std::thread([process = pi.hProcess, running] {
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
      *running = false;
    }).detach();
  } catch (const std::system_error&) {
    CloseHandle(pi.hProcess);
    *running = false;  // Not followed: it counts as ended.
  }
  return {};
}

}  // namespace

std::wstring win::CommandLine(const std::wstring& program,
                              const std::vector<std::string>& arguments) {
  std::wstring line;
  AppendProgram(line, program);
  for (const auto& a : arguments) {
    line += L' ';
    AppendArgument(line, win::Wide(a));
  }
  return line;
}

namespace process {

// Windows programs run as themselves here: no Wine to set up.
Status Start(const std::string& executable, const std::string& workingDir,
             const std::vector<std::string>& arguments, const WineSetup&,
             std::shared_ptr<std::atomic<bool>> running) {
  // A NUL would cut the text short on its way through the system: another program,
  // folder or argument than the one asked for.
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool nulArgument = false;
  for (const auto& a : arguments) nulArgument = nulArgument || hasNul(a);
  if (hasNul(executable) || nulArgument)
    return Wrap("fork/exec " + executable, Error("invalid argument"));
  if (hasNul(workingDir)) return Wrap("chdir " + workingDir, Error("invalid argument"));
  if (!workingDir.empty()) {
    const DWORD attrs = GetFileAttributesW(win::Wide(workingDir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES)
      return Fail(OsError("chdir " + workingDir, GetLastError()));
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY))
      return Fail(OsError("chdir " + workingDir, ERROR_DIRECTORY));
  }
  const std::wstring program = win::Wide(executable);
  // A relative path means the launcher's current folder: CreateProcessW takes the
  // application name as it is, against the current folder, and searches nothing.
  return Spawn(program, win::CommandLine(program, arguments), workingDir, "fork/exec " + executable,
               std::move(running));
}

// The system's own rundll32, never one that happens to lie in the launcher's folder
// or the current folder (which CreateProcessW's search would look at first).
std::wstring SystemProgram(const wchar_t* name) {
  std::wstring dir(MAX_PATH, L'\0');
  const UINT n = GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
  if (n == 0 || n >= dir.size()) return {};
  dir.resize(n);
  return dir + L"\\" + name;
}

void StartUrlHandler(const std::string& address) {
  const std::wstring rundll32 = SystemProgram(L"rundll32.exe");
  if (rundll32.empty()) return;
  // Opening a link is a courtesy to the player: nothing waits for it or can report it.
  (void)Spawn(rundll32, win::CommandLine(L"rundll32", {"url.dll,FileProtocolHandler", address}), "",
              "fork/exec rundll32");
}

Result<int> RunToEnd(const std::string& program, const std::vector<std::string>& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul.valid()) return Fail(OsError("open NUL", GetLastError()));
  // Standard output carries only a command's own answer; a tool's talk is a note.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE errCopy = nullptr;
  if (err && err != INVALID_HANDLE_VALUE &&
      !DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &errCopy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    errCopy = nullptr;
  win::Handle errInherited(errCopy);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = errInherited.valid() ? errInherited.get() : nul.get();
  si.hStdError = si.hStdOutput;
  const std::wstring application = win::Wide(program);
  std::wstring line = win::CommandLine(application, arguments);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &si, &pi))
    return Fail(OsError("fork/exec " + program, GetLastError()));
  CloseHandle(pi.hThread);
  win::Handle process(pi.hProcess);
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code))
    return Fail(OsError("wait " + program, GetLastError()));
  return static_cast<int>(code);
}

}  // namespace process

std::optional<std::string> FindProgram(const std::string& name) {
  const std::optional<std::string> path = GetEnv("PATH");
  if (!path) return std::nullopt;
  for (size_t at = 0; at <= path->size();) {
    size_t end = path->find(';', at);
    if (end == std::string::npos) end = path->size();
    std::string dir = path->substr(at, end - at);
    at = end + 1;
    // Only a drive's or a share's absolute folder: a relative one names the current
    // folder of the moment.
    const bool absolute = (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) ||
                          dir.starts_with("\\\\");
    if (!absolute) continue;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    const std::string candidate = dir + name + ".exe";
    const DWORD attrs = GetFileAttributesW(win::Wide(candidate).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tq
