/*
 * Decides by an flock on a lock file whether this process is the first copy, and lets later copies
 * talk to the first over a Unix socket. The winner gets a lock object whose background thread
 * answers one connection at a time. A loser sends its request, reads the reply until the
 * connection closes and, after an agreed quit, polls the lock until it comes free. The lock alone
 * decides who is first; the socket file only carries messages.
 */
#include "platform/single_instance.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "util/files.hpp"

namespace vlm::platform {
namespace {

// Limits a whole exchange on the asking side, retries included, and the wait for a request on the
// answering side.
constexpr auto kAskLimit = std::chrono::seconds(3);
// A quit runs the whole shutdown path (the core stopped, the proxy restored, calls drained).
constexpr auto kQuitLimit = std::chrono::seconds(60);

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing zero, so one that exactly fills sun_path is refused too.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Waits for `fd` to become ready for `events` until `deadline`.
bool waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds down to 0 and counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    // An interrupted poll, or one that timed out, goes round again with the remaining time worked
    // out afresh.
    if (r < 0 && errno != EINTR) return false;
  }
}

// Owns the locked descriptor: closing it is what gives up the first copy's place.
class LinuxInstanceLock final : public InstanceLock {
 public:
  LinuxInstanceLock(int lockFd, std::string socketPath) : lockFd_(lockFd), socketPath_(std::move(socketPath)) {}

  // The order matters. The shutdown wakes the thread blocked in accept4, and the join comes before
  // the close so that the thread cannot use a closed or reused descriptor. The socket file goes
  // while the lock is still held; removed later, it could be the one a new first copy has just
  // bound.
  ~LinuxInstanceLock() override {
    stop_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      ::unlink(socketPath_.c_str());
    }
    ::close(lockFd_);
  }

  void listen(std::function<std::string(InstanceRequest)> answer) override {
    sockaddr_un addr;
    // Without a usable address nothing listens, but the lock still holds; later starts then get an
    // empty reply.
    if (!fillAddress(socketPath_, addr)) return;
    // Holding the lock means any socket file left here is a dead copy's.
    ::unlink(socketPath_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return;
    }
    ::chmod(socketPath_.c_str(), 0600);
    // Set before the thread starts, because serve() reads it without a lock.
    listenFd_ = fd;
    thread_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
  }

 private:
  void serve(const std::function<std::string(InstanceRequest)>& answer) {
    while (!stop_) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown also ends up here: accept4 fails and the return ends the thread.
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Only the same user can reach a socket in the 0700 data folder; the peer check keeps
      // that true even if the folder's mode was changed by hand.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
        auto deadline = std::chrono::steady_clock::now() + kAskLimit;
        char buf[64];
        ssize_t n = 0;
        if (waitFd(c, POLLIN, deadline) && (n = ::read(c, buf, sizeof buf)) > 0) {
          // The answer runs on this thread, so a slow one holds up later callers and the
          // destructor's join.
          std::string reply = answer(parseRequestLine(std::string_view(buf, static_cast<size_t>(n)))) + "\n";
          (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }

  int lockFd_;
  std::string socketPath_;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Returns the reply without its line end, or an empty text when there was none. The deadline
// covers everything: a connection made after 2 seconds leaves 1 second for the answer.
std::string askFirst(const std::string& socketPath, InstanceRequest request) {
  sockaddr_un addr;
  if (!fillAddress(socketPath, addr)) return {};
  auto deadline = std::chrono::steady_clock::now() + kAskLimit;
  // The first copy may hold the lock but not listen yet: retry until the limit.
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string out;
      const std::string ask = requestLine(request);
      if (::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) > 0) {
        char buf[4096];
        // The answering side closes after its reply, which ends this loop with a read of 0. The
        // size is tested before each read, so at most 4095 + 4096 = 8191 bytes are gathered.
        while (out.size() < 4096 && waitFd(fd, POLLIN, deadline)) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          out.append(buf, static_cast<size_t>(n));
        }
      }
      ::close(fd);
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      // Once connected there is no second try, even if the reply is empty.
      return out;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

// The first copy holds the lock until it ends: once the lock can be taken, it has.
bool awaitEnd(const std::string& lockPath) {
  auto deadline = std::chrono::steady_clock::now() + kQuitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    // This open has its own file description, so the flock conflicts with the first copy's; the
    // close that follows gives up a lock won here at once.
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace

Result<std::variant<std::unique_ptr<InstanceLock>, SecondStart>> acquireInstance(const std::string& dir,
                                                                                 const std::string& id,
                                                                                 InstanceRequest request) {
  if (auto r = files::makeDirs(dir, 0700); !r) return std::unexpected(r.error());
  std::string lockPath = dir + "/" + id + ".lock";
  std::string socketPath = dir + "/" + id + ".sock";
  // Close-on-exec matters for the lock: a child that inherited the descriptor would keep it held
  // after this process ended. The file itself stays on disk, and its existence means nothing.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open {}: {}", lockPath, std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return std::unique_ptr<InstanceLock>(new LinuxInstanceLock(fd, socketPath));
  }
  // Saved at once, as close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (err != EWOULDBLOCK) return fail(fmt::format("lock {}: {}", lockPath, std::strerror(err)));
  SecondStart second{askFirst(socketPath, request)};
  // The end is awaited only after an agreed quit; any other reply would mean waiting the full
  // minute for a copy that stays.
  if (request == InstanceRequest::quit && second.reply == kQuitting) second.ended = awaitEnd(lockPath);
  return second;
}

}  // namespace vlm::platform
