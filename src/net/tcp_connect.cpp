#include "net/tcp_connect.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vlm::net {
namespace {

using Clock = std::chrono::steady_clock;

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* list = nullptr;
  ~Lookup() {
    if (list) freeaddrinfo(list);
  }
};

// getaddrinfo has no limit of its own; it runs on a helper thread that owns its result
// jointly with the caller, so a caller that gives up leaves nothing dangling.
Result<std::shared_ptr<Lookup>> resolve(const std::string& host, const std::string& port, Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->list = rc == 0 ? list : nullptr;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) return fail("lookup " + host + ": timed out");
  if (lookup->rc != 0) return fail("lookup " + host + ": " + gai_strerror(lookup->rc));
  return lookup;
}

// The connected non-blocking descriptor, which the caller owns.
Result<int> connectOne(const addrinfo& ai, Clock::time_point deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
  } closer{fd};
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return closer.release();
  if (errno != EINPROGRESS) return fail(std::string("connect: ") + std::strerror(errno));
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail("connect: timed out");
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, int(std::min<long long>(left, 1 << 30)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("poll: ") + std::strerror(errno));
    if (n == 0) return fail("connect: timed out");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail(std::string("connect: ") + std::strerror(err));
    return closer.release();
  }
}

}  // namespace

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

Result<int> tcpOpen(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline) {
  if (host.find('\0') != std::string::npos || port.find('\0') != std::string::npos) return fail("invalid address");
  auto lookup = resolve(host, port, deadline);
  if (!lookup) return std::unexpected(lookup.error());
  Error last("connect " + joinHostPort(host, port) + ": no address");
  for (const addrinfo* ai = (*lookup)->list; ai; ai = ai->ai_next) {
    auto fd = connectOne(*ai, deadline);
    if (fd) return *fd;
    last = fd.error();
    if (Clock::now() >= deadline) break;
  }
  return std::unexpected(last);
}

Result<std::chrono::milliseconds> tcpConnect(const std::string& host, const std::string& port,
                                             std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  auto fd = tcpOpen(host, port, start + timeout);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace vlm::net
