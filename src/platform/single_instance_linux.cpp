// The abstract socket namespace is Linux's own: its names live in the kernel and
// vanish with their last socket, so a crashed holder leaves nothing stale behind.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/env.h"
#include "platform/internal/errno_text.h"
#include "platform/single_instance.h"

namespace tq {
namespace {

// The user's runtime folder tells sessions (and test runs) apart; the user id stands
// in when there is none.
sockaddr_un AbstractAddress(const std::string& name, socklen_t& length) {
  const auto runtime = GetEnv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset. For the name "demo" and the folder /run/user/1000 the key
  // is 19 bytes long: 4 + 1 + 14.
  std::string key =
      name + ":" + (runtime && !runtime->empty() ? *runtime : "uid " + std::to_string(::getuid()));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte of sun_path goes to the leading NUL, so a longer key is cut to keep the copy inside
  // the array.
  key = key.substr(0, sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, key.data(), key.size());  // sun_path[0] stays NUL.
  // The kernel compares abstract names over the whole given length, not up to a NUL, so it must
  // end exactly with the key: 2 + 1 + 19 = 22 in the example.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key.size());
  return address;
}

// The kernel supplies the peer's user id, so nothing has to be sent. A failed query counts as
// another user.
bool SameUser(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

class LinuxInstance final : public SingleInstance {
 public:
  LinuxInstance(int listener, int stopRead, int stopWrite, std::function<void()> onAnotherStart)
      : listener_(listener), stopRead_(stopRead), stopWrite_(stopWrite) {
    thread_ = std::thread([this, wake = std::move(onAnotherStart)] { Serve(wake); });
  }
  // The byte makes stopRead_ readable, which ends Serve. The descriptors close after the join,
  // since the thread still polls them until then; closing the listener frees the name. The
  // callback must not destroy this object, as the thread would then join itself.
  ~LinuxInstance() override {
    (void)!::write(stopWrite_, "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stopRead_);
    ::close(stopWrite_);
  }

 private:
  void Serve(const std::function<void()>& wake) {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stopRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is looked at before the listener, so a start that arrives together with it no longer
      // runs the callback.
      if (fds[1].revents != 0) return;
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      // The credentials need the open descriptor, so they are read before the close.
      const bool ours = SameUser(peer);
      ::close(peer);
      if (ours && wake) wake();
    }
  }

  int listener_, stopRead_, stopWrite_;
  std::thread thread_;
};

Error SocketError(const std::string& op, int err) {
  return ErrnoError("single instance: " + op, err);
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Claim(
    const std::string& name, std::function<void()> onAnotherStart) {
  socklen_t length = 0;
  const sockaddr_un address = AbstractAddress(name, length);
  const auto* at = reinterpret_cast<const sockaddr*>(&address);

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected(SocketError("socket", errno));
  // Bind is both the test and the claim: the kernel gives the name to one socket, so of two
  // simultaneous starts one gets EADDRINUSE.
  if (::bind(listener, at, length) != 0) {
    const int err = errno;
    ::close(listener);
    if (err != EADDRINUSE) return std::unexpected(SocketError("bind", err));
    // Held: tell the holder, if it is this user's.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return std::unexpected(SocketError("socket", errno));
    // The connection itself is the message; it waits in the holder's queue even after this side
    // has closed.
    const bool reached = ::connect(client, at, length) == 0;
    // Kept now, because the calls that follow may overwrite errno.
    const int connectErr = errno;
    const bool ours = reached && SameUser(client);
    ::close(client);
    if (!reached) return std::unexpected(SocketError("connect", connectErr));
    if (!ours) return std::unexpected(Error("single instance: the name is held by another user"));
    // A null pointer inside a successful result means "told the holder, now end", unlike the
    // errors above.
    return std::unique_ptr<SingleInstance>();
  }
  if (::listen(listener, 8) != 0) {
    const int err = errno;
    ::close(listener);
    return std::unexpected(SocketError("listen", err));
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(listener);
    return std::unexpected(SocketError("pipe", err));
  }
  return std::make_unique<LinuxInstance>(listener, stop[0], stop[1], std::move(onAnotherStart));
}

}  // namespace tq
