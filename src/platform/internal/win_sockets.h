// Winsock start-up and error texts for the Win32 platform files.
#pragma once

// Order matters: the preamble's windows.h leaves out the old winsock.h that winsock2.h replaces.
// clang-format off
#include "platform/internal/win_preamble.h"
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <mutex>
#include <string>

#include "platform/internal/win_utf.h"

namespace tq::win {

/// Starts Winsock once for the life of the process.
inline void StartSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

/// The text of a socket error. The common ones read as they do on the other
/// platforms (and in Go's net package), so that the realm status and the update
/// errors say the same everywhere; the rest come from the system.
inline std::string SocketErrorText(int code) {
  switch (code) {
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNABORTED: return "software caused connection abort";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAETIMEDOUT: return "i/o timeout";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAEADDRINUSE: return "address already in use";
    case WSAEAFNOSUPPORT: return "address family not supported by protocol";
    case WSAENETDOWN: return "network is down";
    default: return ErrorText(static_cast<DWORD>(code));
  }
}

}  // namespace tq::win
