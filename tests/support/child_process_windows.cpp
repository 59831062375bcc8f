// Children on CreateProcessW, with the launcher's own command-line quoting, an
// environment block of the parent's with the options' changes, and one reader thread
// per output pipe.
#include <cwchar>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/internal/win_command_line.h"
#include "platform/internal/win_utf.h"
#include "tests/support/child_process.h"

namespace tq::test {
namespace {

// The parent's environment block with the changes of `options`; names are compared
// without regard to case, as Windows does.
std::wstring ChildEnvironment(const ChildOptions& options) {
  // The '=' must follow the name directly, so "PATH" does not match "PATHEXT=...". The size test
  // comes first and keeps the index in range.
  auto sameName = [](std::wstring_view entry, const std::string& name) {
    const std::wstring wide = win::Wide(name);
    return entry.size() > wide.size() && entry[wide.size()] == L'=' &&
           CompareStringOrdinal(entry.data(), static_cast<int>(wide.size()), wide.data(),
                                static_cast<int>(wide.size()), TRUE) == CSTR_EQUAL;
  };
  std::wstring block;
  wchar_t* strings = GetEnvironmentStringsW();
  // The block is a run of null-terminated strings closed by an empty one, so each step is the
  // length plus its terminator.
  for (const wchar_t* e = strings; *e; e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    bool changed = false;
    for (const auto& [name, value] : options.env) changed = changed || sameName(entry, name);
    if (!changed) block.append(entry).push_back(L'\0');
  }
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : options.env)
    if (value) block.append(win::Wide(name + "=" + *value)).push_back(L'\0');
  // The empty string that ends the block.
  block.push_back(L'\0');
  return block;
}

// Takes over the handle and closes it. ReadFile fails once the last write end is closed, which
// ends the loop.
void Drain(HANDLE pipe, std::string* sink) {
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink->append(buf, n);
  CloseHandle(pipe);
}

}  // namespace

// The reader threads append to `run` until they are joined, so its strings may be read only after
// that.
struct Child::Impl {
  PROCESS_INFORMATION process{};
  ChildRun run;
  std::thread outReader, errReader;
};

// Makes the pipes, starts the process, closes the parent's copies of the child's ends and only
// then starts the readers; a failed start therefore leaves no thread to join.
Child::Child(const std::string& program, const std::vector<std::string>& args,
             const ChildOptions& options)
    : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) throw std::runtime_error("CreatePipe");
  if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    CloseHandle(outRead);
    CloseHandle(outWrite);
    throw std::runtime_error("CreatePipe");
  }
  // Both ends were created inheritable, but the child needs just the write ends. The read ends
  // stay with the parent, so closing them here really leaves the pipe without a reader.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  HANDLE outFile = INVALID_HANDLE_VALUE;
  if (!options.stdoutFile.empty())
    outFile = CreateFileW(win::Wide(options.stdoutFile).c_str(), GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0, nullptr);
  // With an output file in place, the child's standard output bypasses the pipe and `run.out`
  // stays empty.
  startup.hStdOutput = outFile != INVALID_HANDLE_VALUE ? outFile : outWrite;
  startup.hStdError = errWrite;
  const std::wstring wideProgram = win::Wide(program);
  // Kept in a variable because CreateProcessW may write into the command line it is given.
  std::wstring line = win::CommandLine(wideProgram, args);
  std::wstring env = ChildEnvironment(options);
  // Under heavy load (many suites at once under Wine) a start has failed now and then
  // for no lasting reason: it is tried again twice before the failure counts.
  BOOL started = FALSE;
  DWORD startError = 0;
  // At most three attempts with 200 ms before the second and the third, so 400 ms of sleep in all;
  // `startError` keeps the code of the last failure.
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) Sleep(200);
    // The environment flag is needed because the block holds wide characters; without it the block
    // would be read as ANSI text.
    started = CreateProcessW(wideProgram.c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(), nullptr,
                             &startup, &impl_->process);
    if (!started) startError = GetLastError();
  }
  // While the parent held a write end, ReadFile would go on waiting after the child's exit and the
  // joins would hang.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  CloseHandle(nul);
  if (outFile != INVALID_HANDLE_VALUE) CloseHandle(outFile);
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    throw std::runtime_error("cannot start " + program + " (error " +
                             std::to_string(startError) + ")");
  }
  // One thread for each pipe, so a child that writes much to one of them is not blocked while the
  // other is being read.
  impl_->outReader = std::thread(Drain, outRead, &impl_->run.out);
  impl_->errReader = std::thread(Drain, errRead, &impl_->run.err);
}

// TerminateProcess only requests the end, hence the wait before the joins. The handles are closed
// last, since Kill and the wait use them.
Child::~Child() {
  Kill();
  WaitForSingleObject(impl_->process.hProcess, INFINITE);
  if (impl_->outReader.joinable()) impl_->outReader.join();
  if (impl_->errReader.joinable()) impl_->errReader.join();
  CloseHandle(impl_->process.hThread);
  CloseHandle(impl_->process.hProcess);
}

// A process handle becomes signalled when the process ends, so a wait of zero milliseconds is a
// plain query.
bool Child::Running() { return WaitForSingleObject(impl_->process.hProcess, 0) == WAIT_TIMEOUT; }

// A child ended this way reports exit code 1.
void Child::Kill() {
  if (Running()) TerminateProcess(impl_->process.hProcess, 1);
}

// The process handle stays open until the destructor, so a repeated call gives the same result.
// Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
ChildRun Child::Wait() {
  WaitForSingleObject(impl_->process.hProcess, INFINITE);
  if (impl_->outReader.joinable()) impl_->outReader.join();
  if (impl_->errReader.joinable()) impl_->errReader.join();
  DWORD code = 0;
  GetExitCodeProcess(impl_->process.hProcess, &code);
  impl_->run.exitCode = static_cast<int>(code);
  return impl_->run;
}

}  // namespace tq::test
