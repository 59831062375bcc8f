#include <thread>

#include "platform/internal/win_utf.h"
#include "platform/single_instance.h"

namespace tq {
namespace {

class WindowsInstance final : public SingleInstance {
 public:
  WindowsInstance(win::Handle mutex, win::Handle wake, win::Handle stop,
                  std::function<void()> onAnotherStart)
      : mutex_(std::move(mutex)), wake_(std::move(wake)), stop_(std::move(stop)) {
    thread_ = std::thread([this, onWake = std::move(onAnotherStart)] { Serve(onWake); });
  }
  ~WindowsInstance() override {
    SetEvent(stop_.get());
    thread_.join();
  }

 private:
  void Serve(const std::function<void()>& onWake) {
    const HANDLE handles[2] = {wake_.get(), stop_.get()};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0)
      if (onWake) onWake();
  }

  win::Handle mutex_, wake_, stop_;
  std::thread thread_;
};

Error SystemError(const std::string& op) {
  return win::SystemError("single instance: " + op, GetLastError());
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(
    const std::string& name, std::function<void()> onAnotherStart) {
  // "Local\" keeps both names within the user's session. The event comes first, so
  // that a start that finds the mutex held always has an event to set.
  win::Handle wake(
      CreateEventW(nullptr, FALSE, FALSE, win::Wide("Local\\" + name + ".wake").c_str()));
  if (!wake.valid()) return std::unexpected(SystemError("event"));
  win::Handle mutex(CreateMutexW(nullptr, FALSE, win::Wide("Local\\" + name).c_str()));
  if (!mutex.valid()) return std::unexpected(SystemError("mutex"));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // This start is the one the user just made, so it may hand the right to come to
    // the front on to the running launcher, which would otherwise only flash.
    AllowSetForegroundWindow(ASFW_ANY);
    SetEvent(wake.get());
    return std::unique_ptr<SingleInstance>();
  }
  win::Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop.valid()) return std::unexpected(SystemError("event"));
  return std::make_unique<WindowsInstance>(std::move(mutex), std::move(wake), std::move(stop),
                                           std::move(onAnotherStart));
}

}  // namespace tq
