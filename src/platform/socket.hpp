// TCP sockets as the client's own checks use them (a server's distance, a TLS handshake probe,
// the core's local ports), with the system's calls out of sight. Every socket is non-blocking
// and never inherited by a child; every wait has a deadline. Errors are texts such as
// "connect: Connection refused".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace vlm::platform {

using Deadline = std::chrono::steady_clock::time_point;

// One resolved address, opaque to callers.
struct SocketAddress {
  int family = 0;
  int length = 0;
  alignas(8) unsigned char bytes[128] = {};
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t native) : native_(native) {}
  Socket(Socket&& o) noexcept : native_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  // The system's handle (a descriptor, or a Windows SOCKET), e.g. for a TLS library.
  std::intptr_t native() const { return native_; }
  bool valid() const { return native_ != kInvalid; }
  std::intptr_t release() {
    std::intptr_t n = native_;
    native_ = kInvalid;
    return n;
  }
  static constexpr std::intptr_t kInvalid = -1;

 private:
  std::intptr_t native_ = kInvalid;
};

// The addresses of host:port for a stream connection. The lookup has no limit of its own: it
// runs on a helper thread that the caller stops waiting for at the deadline.
Result<std::vector<SocketAddress>> resolveTcp(const std::string& host, const std::string& port, Deadline deadline);

// Connects to one address; the connected socket, or why not ("connect: timed out" at the deadline).
Result<Socket> connectTcp(const SocketAddress& address, Deadline deadline);

// Waits until the socket can be read (forWrite false) or written; false when the deadline passed.
Result<bool> waitSocket(const Socket& socket, bool forWrite, Deadline deadline);

// 127.0.0.1:port. Listens there (port 0: any free port) as the core's listener binds it; the
// port actually bound.
Result<std::pair<Socket, int>> listenLoopback(int port);
// Whether the system withholds 127.0.0.1:`port` from every program: Windows reserves port
// ranges (for Hyper-V, WSL and others) where a bind is refused as access denied. Linux: never.
bool loopbackPortReserved(int port);
// Whether a listener asks for address reuse to bind a port whose earlier connections wait out
// TIME_WAIT. Linux: yes (it shares nothing with a live listener there). Windows: no, its binds
// ignore TIME_WAIT already and SO_REUSEADDR there would let another program bind the same port.
bool listenerWantsAddressReuse();
SocketAddress loopbackAddress(int port);

// Whether `text` is an IPv4 or IPv6 address literal.
bool isAddressLiteral(const std::string& text);

// While alive, a write on this thread to a connection the peer has closed fails with an error
// instead of ending the process (what a TLS library's own socket writes would do on Linux).
class QuietBrokenPipe {
 public:
  QuietBrokenPipe();
  ~QuietBrokenPipe();
  QuietBrokenPipe(const QuietBrokenPipe&) = delete;
  QuietBrokenPipe& operator=(const QuietBrokenPipe&) = delete;

 private:
  alignas(8) unsigned char saved_[136];
  bool wasPending_ = false;
};

// The text of the system's last socket error (errno or WSAGetLastError), after `what: `.
std::string lastSocketError(const std::string& what);

}  // namespace vlm::platform
