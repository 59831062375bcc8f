// Watched children on CreateProcessW. A child whose output is collected runs in a job
// object of its own, so that Kill() ends what it started too; one thread drains its
// output pipe.
#include <mutex>
#include <thread>

#include "platform/child_program.h"
#include "platform/internal/win_command_line.h"
#include "platform/internal/win_utf.h"

namespace tq {
namespace {

// Shared by the child object and its reader thread, so that either may go first; mu guards the
// other two fields.
struct Collected {
  std::mutex mu;
  std::string text;
  bool ended = false;
};

class WindowsChild final : public ChildProgram {
 public:
  WindowsChild(win::Handle process, win::Handle job, win::Handle out)
      : process_(std::move(process)),
        job_(std::move(job)),
        output_(std::make_shared<::tq::Collected>()) {
    if (!out.valid()) {
      output_->ended = true;
      return;
    }
    // The thread owns the pipe handle, so even a detached reader closes it when done. ReadFile
    // fails, which ends the loop, once the last write end is closed.
    reader_ = std::thread([pipe = std::move(out), output = output_] {
      char buf[4096];
      DWORD n = 0;
      while (ReadFile(pipe.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
        std::lock_guard lock(output->mu);
        // Past the limit room is 0 and bytes are read but dropped, so that the child does not
        // block on a full pipe.
        const size_t room = kChildOutputLimit - std::min(kChildOutputLimit, output->text.size());
        output->text.append(buf, std::min<size_t>(room, n));
      }
      std::lock_guard lock(output->mu);
      output->ended = true;
    });
  }

  // Closing the handles ends neither the child nor its job, which has no kill-on-close limit set.
  ~WindowsChild() override {
    if (reader_.joinable()) reader_.detach();
  }

  std::optional<int> Wait(std::chrono::milliseconds wait) override {
    const auto until = std::chrono::steady_clock::now() + wait;
    // One deadline covers both waits: with 1000 ms, a child that ends after 300 leaves up to 700
    // for its output. If the output has not ended by then, the status is returned all the same.
    // The process handle stays signaled, so Wait() can be repeated.
    const DWORD got = WaitForSingleObject(process_.get(), static_cast<DWORD>(wait.count()));
    if (got != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    // The output ends with the child, unless something it started holds the pipe.
    while (!OutputEnded() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return static_cast<int>(code);
  }

  void Kill() override {
    // Without a job only TerminateProcess reaches the child. Termination is merely begun by these
    // calls, so the wait that follows makes sure the child is gone.
    if (job_.valid()) TerminateJobObject(job_.get(), 1);
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
    // A program it started outside its job may hold the pipe: the reader is not waited
    // for.
    if (reader_.joinable()) reader_.detach();
  }

  std::string Collected() override {
    std::lock_guard lock(output_->mu);
    return output_->text;
  }

 private:
  bool OutputEnded() {
    std::lock_guard lock(output_->mu);
    return output_->ended;
  }

  win::Handle process_;
  win::Handle job_;
  std::shared_ptr<::tq::Collected> output_;
  std::thread reader_;
};

Error OsError(const std::string& op, DWORD code) {
  return Error::Wrap(op, Error(win::ErrorText(code), win::ErrorKindOf(code)));
}

}  // namespace

Result<std::unique_ptr<ChildProgram>> ChildProgram::Start(const std::string& executable,
                                                          const std::vector<std::string>& arguments,
                                                          const std::string& workingDir,
                                                          Output output) {
  const std::string op = "fork/exec " + executable;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul.valid()) return Fail(OsError("open NUL", GetLastError()));
  win::Handle readEnd, writeEnd, job;
  if (output == Output::Collect) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return Fail(OsError(op, GetLastError()));
    readEnd = win::Handle(r);
    writeEnd = win::Handle(w);
    // CreatePipe made both ends inheritable; the child is to get just the write end.
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    job = win::Handle(CreateJobObjectW(nullptr, nullptr));
  }

  SIZE_T size = 0;
  // This call is expected to fail: it just reports in size how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return Fail(OsError(op, GetLastError()));
  // Limits inheritance to these handles: a write end that slipped into another child started
  // meanwhile would keep this pipe open after this child's end. The list stores a pointer to the
  // array, which must therefore live until the list is deleted.
  HANDLE inherited[2] = {nul.get(), writeEnd.get()};
  const size_t count = writeEnd.valid() ? 2 : 1;
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    const DWORD err = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    return Fail(OsError(op, err));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = writeEnd.valid() ? writeEnd.get() : nul.get();
  si.StartupInfo.hStdError = nul.get();
  si.lpAttributeList = attributes;

  const std::wstring program = win::Wide(executable);
  // Not const, because CreateProcessW may write into the command line it is given.
  std::wstring line = win::CommandLine(program, arguments);
  const std::wstring wdir = win::Wide(workingDir);
  PROCESS_INFORMATION pi{};
  // With a job the child is created suspended, so that it can start nothing before it has been put
  // into the job.
  const BOOL ok = CreateProcessW(
      program.c_str(), line.data(), nullptr, nullptr, TRUE,
      EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | (job.valid() ? CREATE_SUSPENDED : 0),
      nullptr, workingDir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi);
  const DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attributes);
  if (!ok) return Fail(OsError(op, err));
  win::Handle process(pi.hProcess);
  win::Handle thread(pi.hThread);
  // If the assignment fails, the job is dropped and Kill() ends the process alone.
  if (job.valid() && !AssignProcessToJobObject(job.get(), pi.hProcess)) job.Reset();
  // When no job could be made the child already runs, and resuming it changes nothing.
  if (output == Output::Collect) ResumeThread(pi.hThread);
  writeEnd.Reset();  // The child's end: the pipe ends when the child's copy closes.
  return std::make_unique<WindowsChild>(std::move(process), std::move(job), std::move(readEnd));
}

}  // namespace tq
