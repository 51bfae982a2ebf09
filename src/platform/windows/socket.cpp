// Winsock: started once per process, sockets made non-inheritable at creation, waits through
// WSAPoll. A "free" local port is one that can be bound exclusively: Windows would otherwise
// let a second listener share a port that a socket with SO_REUSEADDR holds.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/socket.hpp"
#include "platform/socket_lookup.hpp"
#include "platform/windows/wide.hpp"

namespace vlm::platform {
namespace {

bool started() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

SOCKET sock(const Socket& s) { return static_cast<SOCKET>(s.native()); }

Socket openStream(int family) {
  if (!started()) return Socket();
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Socket();
  return Socket(static_cast<std::intptr_t>(s));
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (valid()) closesocket(static_cast<SOCKET>(native_));
    native_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (valid()) closesocket(static_cast<SOCKET>(native_));
}

std::string lastSocketError(const std::string& what) { return win::errorText(what, static_cast<DWORD>(WSAGetLastError())); }

Result<std::vector<SocketAddress>> resolveTcp(const std::string& host, const std::string& port, Deadline deadline) {
  if (!started()) return fail(lastSocketError("WSAStartup"));
  return lookupOnHelper(host, port, deadline, [](int rc) { return win::errorText("getaddrinfo", static_cast<DWORD>(rc)).substr(13); });
}

Result<Socket> connectTcp(const SocketAddress& address, Deadline deadline) {
  Socket s = openStream(address.family);
  if (!s.valid()) return fail(lastSocketError("socket"));
  u_long on = 1;
  if (ioctlsocket(sock(s), FIONBIO, &on) != 0) return fail(lastSocketError("socket"));
  if (connect(sock(s), reinterpret_cast<const sockaddr*>(address.bytes), address.length) == 0) return s;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(lastSocketError("connect"));
  // A refused connect shows as an error event rather than as writability.
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  };
  for (;;) {
    if (left() <= 0) return fail("connect: timed out");
    WSAPOLLFD p{sock(s), POLLOUT, 0};
    int n = WSAPoll(&p, 1, static_cast<INT>(std::min<long long>(left(), 1 << 30)));
    if (n < 0) return fail(lastSocketError("poll"));
    if (n == 0) continue;
    int err = 0;
    int len = sizeof err;
    if (getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
    if (err != 0) return fail(win::errorText("connect", static_cast<DWORD>(err)));
    return s;
  }
}

Result<bool> waitSocket(const Socket& socket, bool forWrite, Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  WSAPOLLFD p{sock(socket), static_cast<SHORT>(forWrite ? POLLOUT : POLLIN), 0};
  int n = WSAPoll(&p, 1, static_cast<INT>(std::min<long long>(left, 1 << 30)));
  if (n < 0) return fail(lastSocketError("poll"));
  return n > 0;
}

SocketAddress loopbackAddress(int port) {
  SocketAddress out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(out.bytes, &a, sizeof a);
  out.family = AF_INET;
  out.length = sizeof a;
  return out;
}

Result<std::pair<Socket, int>> listenLoopback(int port) {
  Socket s = openStream(AF_INET);
  if (!s.valid()) return fail(lastSocketError("socket"));
  // A plain bind, as the core's: private to this account already, and free again at once
  // after the core stops (an exclusive one would hold the port while its connections linger).
  SocketAddress a = loopbackAddress(port);
  if (bind(sock(s), reinterpret_cast<const sockaddr*>(a.bytes), a.length) != 0) return fail(lastSocketError("bind"));
  if (listen(sock(s), 1) != 0) return fail(lastSocketError("listen"));
  sockaddr_in bound{};
  int len = sizeof bound;
  if (getsockname(sock(s), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(lastSocketError("getsockname"));
  return std::pair<Socket, int>(std::move(s), ntohs(bound.sin_port));
}

bool loopbackPortReserved(int port) {
  Socket s = openStream(AF_INET);
  if (!s.valid()) return false;
  SocketAddress a = loopbackAddress(port);
  return bind(sock(s), reinterpret_cast<const sockaddr*>(a.bytes), a.length) != 0 && WSAGetLastError() == WSAEACCES;
}

bool listenerWantsAddressReuse() { return false; }

// Windows has no such signal: a broken connection is an error of the write itself.
QuietBrokenPipe::QuietBrokenPipe() {}
QuietBrokenPipe::~QuietBrokenPipe() {}

bool isAddressLiteral(const std::string& text) {
  if (!started()) return false;
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace vlm::platform
