// The console on Windows: a standard stream is a terminal when it is a console
// handle, and Ctrl-C / Ctrl-Break reach the program through a console control
// handler (run by the system on a thread of its own).

// Order matters: windows.h (through win_utf.h) must come before shellapi.h.
// clang-format off
#include "platform/internal/win_utf.h"
#include <shellapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/terminal.h"

namespace tq {
namespace {

std::atomic<CancelContext*> stopTarget{nullptr};

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // The first request cancels the job; the next finds nothing to cancel and is left
  // to the default handler, which ends the process.
  if (CancelContext* job = stopTarget.exchange(nullptr)) {
    job->Cancel();
    return TRUE;
  }
  return FALSE;
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr)
    return argc < 1 ? std::vector<std::string>{} : std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win::Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void UseUtf8StandardStreams() {
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The code page belongs to the console, which outlives the program: it is put back
  // on the way out.
  static const UINT previous = GetConsoleOutputCP();
  if (previous != 0 && previous != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
    std::atexit([] { SetConsoleOutputCP(previous); });
}

bool IsTerminal(StdStream stream) {
  HANDLE h = GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

size_t TerminalColumns(StdStream stream) {
  HANDLE h = GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
  return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

std::optional<fs::FileId> StandardOutputFile() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK)
    return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return fs::FileId{info.dwVolumeSerialNumber,
                    (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

void CancelOnStopRequest(CancelContext& job) {
  stopTarget.store(&job);
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

void StopCancelling() {
  SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
  stopTarget.store(nullptr);
}

}  // namespace tq
