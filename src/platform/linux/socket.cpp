/*
 * Wraps the POSIX socket calls in owning Socket objects and error texts. connectTcp starts a
 * non-blocking connect and lets waitSocket bound it by the deadline, while listenLoopback binds a
 * local port and reports which one it got. Since a Socket closes its descriptor when destroyed,
 * the early error returns leak nothing.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstring>

#include "platform/socket_lookup.hpp"

namespace vlm::platform {
namespace {

std::string errorText(const std::string& what, int code) { return what + ": " + std::strerror(code); }

}  // namespace

// Closes the descriptor held so far before taking the other's. Without the self check, an object
// assigned to itself would keep the number of a descriptor it had just closed.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (valid()) ::close(static_cast<int>(native_));
    native_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (valid()) ::close(static_cast<int>(native_));
}

// Reads errno, so call it straight after the failing call.
std::string lastSocketError(const std::string& what) { return errorText(what, errno); }

Result<std::vector<SocketAddress>> resolveTcp(const std::string& host, const std::string& port, Deadline deadline) {
  // Lookup failures have their own codes, which strerror does not know.
  return lookupOnHelper(host, port, deadline, [](int rc) { return std::string(gai_strerror(rc)); });
}

Result<Socket> connectTcp(const SocketAddress& address, Deadline deadline) {
  Socket s(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return fail(lastSocketError("socket"));
  int fd = static_cast<int>(s.native());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes), static_cast<socklen_t>(address.length)) == 0) return s;
  // EINPROGRESS is the normal answer of a non-blocking connect: the handshake goes on in the
  // background.
  if (errno != EINPROGRESS) return fail(lastSocketError("connect"));
  auto ready = waitSocket(s, true, deadline);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return fail("connect: timed out");
  // Being writable only means that the attempt is over. SO_ERROR tells how it ended: 0 for
  // connected, or a code such as ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return fail(errorText("connect", err));
  return s;
}

Result<bool> waitSocket(const Socket& socket, bool forWrite, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{static_cast<int>(socket.native()), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    // The cap of 2^30 ms, about 12 days, keeps a distant deadline within poll's int.
    int n = ::poll(&p, 1, int(std::min<long long>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(lastSocketError("poll"));
    // An error or hang-up on the socket counts as ready too; the caller's next call on it finds
    // out which.
    return n > 0;
  }
}

SocketAddress loopbackAddress(int port) {
  SocketAddress out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Address and port are stored in network byte order: 8080 (0x1F90) becomes the bytes 1F 90.
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(out.bytes, &a, sizeof a);
  out.family = AF_INET;
  out.length = sizeof a;
  return out;
}

Result<std::pair<Socket, int>> listenLoopback(int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return fail(lastSocketError("socket"));
  int fd = static_cast<int>(s.native());
  // As a server binds it: connections of an earlier run waiting out TIME_WAIT do not count.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  SocketAddress a = loopbackAddress(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(a.bytes), static_cast<socklen_t>(a.length)) != 0) return fail(lastSocketError("bind"));
  if (::listen(fd, 1) != 0) return fail(lastSocketError("listen"));
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // Asks for the bound address because with port 0 the system picks the port.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(lastSocketError("getsockname"));
  return std::pair<Socket, int>(std::move(s), ntohs(bound.sin_port));
}

bool loopbackPortReserved(int) { return false; }

bool listenerWantsAddressReuse() { return true; }

// SIGPIPE is held back on this thread, and one it raised meanwhile is taken back.
QuietBrokenPipe::QuietBrokenPipe() {
  static_assert(sizeof(sigset_t) <= sizeof saved_);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Noted before blocking: a SIGPIPE already pending belongs to someone else, and the destructor
  // must leave it.
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, reinterpret_cast<sigset_t*>(saved_));
}

// Must run on the thread that made the object, since the signal mask belongs to the thread. The
// pending signal is taken before the old mask returns; the other way round, it would be delivered
// on unblocking.
QuietBrokenPipe::~QuietBrokenPipe() {
  if (!wasPending_) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec zero{0, 0};
    // With a zero timeout this never waits: it returns the signal's number while one is pending,
    // then -1.
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

bool isAddressLiteral(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace vlm::platform
