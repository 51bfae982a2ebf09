/*
 * Wraps Linux system calls so that callers get values, optionals and error codes instead of
 * reading errno. The functions keep no state of their own: what lasts is process-wide settings,
 * socket options and descriptors, and the caller gives descriptors back through closeFile,
 * closePipe or closeSpare. sendNow, receiveDatagrams and splice ask the kernel not to wait, which
 * leaves the waiting to the caller's event loop.
 */
#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace vlm::core::platform {
namespace {

// Call this straight after the failed system call, before anything else can overwrite errno.
std::error_code lastError() { return std::error_code(errno, std::system_category()); }
// Socket errors in asio's own category, so they compare equal to asio::error values.
std::error_code lastSocketError() { return std::error_code(errno, asio::error::get_system_category()); }

// Smaller than the relay's first buffer (16 KiB) doubled twice: a buffer that has grown is
// mapped, the many small allocations of a connection are not.
constexpr int kMapFrom = 64 * 1024;

}  // namespace

// Nothing to do: Linux writes "\n" as it is.
void prepareStdio() {}

std::vector<std::string> programArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::string executablePath() {
  char buf[4096];
  // readlink() adds no terminating zero, so the text is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("velmora-new-core");
}

size_t raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (want.rlim_cur == RLIM_INFINITY) {
      // The kernel refuses more than fs.nr_open descriptors, whatever the hard limit says.
      unsigned long nrOpen = 1 << 20;
      // If the file cannot be opened, `nrOpen` keeps its preset 1048576.
      std::ifstream("/proc/sys/fs/nr_open") >> nrOpen;
      want.rlim_cur = nrOpen;
    }
    // On refusal `rl` still holds the old soft limit, so the returned value is the one in force.
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl.rlim_cur = want.rlim_cur;
  }
  return rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
}

// With the lowest free number handed out each time, newest = 41 means 0 to 41 are taken, which
// makes 42.
size_t descriptorsInUse(Socket newest, size_t) { return static_cast<size_t>(newest) + 1; }

std::vector<int> stopSignals() { return {SIGINT, SIGTERM}; }

// This holds for the whole process and so covers write() and splice() too, where no flag like
// MSG_NOSIGNAL can be given.
void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

// Setting the threshold by hand also stops glibc from raising it by itself as mapped blocks are
// freed.
void keepLargeBlocksMapped() { ::mallopt(M_MMAP_THRESHOLD, kMapFrom); }
void trimHeap() { ::malloc_trim(0); }

std::optional<std::string> tunUnavailable() { return std::nullopt; }

std::expected<int, std::string> openAppend(const std::string& path) {
  // O_APPEND puts each write at the current end of the file. Mode 0600 counts only when the file
  // is created; an existing one keeps its permissions.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return fd;
}

std::expected<std::string, std::string> readFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may change errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    // Checked before appending, so `out` never grows past the limit. A file of exactly `limit`
    // bytes passes; one byte more fails.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return std::unexpected(fmt::format("larger than {} bytes", limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool writeAll(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    // A signal that arrives before anything was written is no failure. After a false return, part
    // of the text may already be out.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void closeFile(int fd) { ::close(fd); }

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

long utcOffset(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // Seconds east of UTC, with daylight saving time as it applies at `t`: 3600 for a zone one hour
  // ahead.
  return tm.tm_gmtoff;
}

bool parseAddress(bool v6, const char* text, uint8_t* out) { return ::inet_pton(v6 ? AF_INET6 : AF_INET, text, out) == 1; }

std::string formatAddress(bool v6, const uint8_t* bytes) {
  // INET6_ADDRSTRLEN is enough for the longest IPv6 text and its terminating zero, and so for IPv4
  // as well.
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf)) return {};
  return buf;
}

std::expected<size_t, std::error_code> sendNow(asio::ip::tcp::socket& socket, std::span<const uint8_t> bytes) {
  for (;;) {
    // MSG_DONTWAIT keeps this one call from blocking even if the socket is in blocking mode;
    // MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE.
    const ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // sendAll compares with exactly this value to tell a full send buffer from a real failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(make_error_code(asio::error::would_block));
    return std::unexpected(lastSocketError());
  }
}

std::error_code setMark(Socket socket, uint32_t mark) {
  // The kernel lets only a process with the needed capability (such as CAP_NET_ADMIN) set a mark;
  // a refusal comes back as the error.
  if (::setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return lastError();
  return {};
}

bool setReceiveLowWater(Socket socket, int bytes) {
  return ::setsockopt(socket, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

std::optional<size_t> bytesWaiting(Socket socket) {
  int waiting = 0;
  if (::ioctl(socket, FIONREAD, &waiting) != 0 || waiting < 0) return std::nullopt;
  return static_cast<size_t>(waiting);
}

std::optional<SendRoom> sendRoom(Socket socket) {
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  // A kernel that knows fewer counters fills less of the array and shortens `len`; the answer is
  // then treated as unknown.
  if (::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 || len < sizeof mem) return std::nullopt;
  return SendRoom{mem[SK_MEMINFO_SNDBUF], mem[SK_MEMINFO_WMEM_QUEUED]};
}

std::error_code allowQuickRebind(asio::ip::tcp::acceptor& acceptor) {
  std::error_code ec;
  // The acceptor must be open already and not yet bound, because the option is judged at bind().
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  return ec;
}

bool acceptAndClose(Socket listener) {
  // The flags apply to the accepted socket, not to the listener. With an empty queue the call
  // returns at once only if the listener itself is non-blocking.
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

std::expected<size_t, std::error_code> receiveDatagrams(asio::ip::udp::socket& socket, std::span<uint8_t> buffer, size_t slot,
                                                        std::span<DatagramInfo> lengths) {
  constexpr size_t kMax = 64;
  // The smallest bound wins: 40 entries and a 65536-byte buffer with 2048-byte slots give 32.
  // `slot` must not be zero.
  const size_t count = std::min({lengths.size(), buffer.size() / slot, kMax});
  iovec iovs[kMax];
  mmsghdr msgs[kMax];
  for (size_t i = 0; i < count; ++i) {
    iovs[i] = {buffer.data() + i * slot, slot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int got = ::recvmmsg(socket.native_handle(), msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (got >= 0) {
      // The length is what was stored in the slot; MSG_TRUNC says that the datagram was longer and
      // its rest is lost.
      for (int i = 0; i < got; ++i) lengths[i] = {msgs[i].msg_len, (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0};
      return static_cast<size_t>(got);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(lastSocketError());
  }
}

bool addSystemRoots(x509_store_st* store) {
  if (X509_STORE_set_default_paths(store) == 1) return true;
  // Empties this thread's OpenSSL error queue, so a later call is not blamed for this failure.
  ERR_clear_error();
  return false;
}

// The store still belongs to the context, so it must not be freed here.
bool trustSystem(ssl_ctx_st* ctx) { return addSystemRoots(SSL_CTX_get_cert_store(ctx)); }

bool hasSplice() { return true; }

std::expected<Pipe, std::error_code> makePipe(int bytes) {
  int fds[2];
  // O_NONBLOCK matters for splice(), which could otherwise wait on a full or empty pipe.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(lastError());
  // A size the kernel refuses leaves the default, which works just as well.
  if (bytes > 0) ::fcntl(fds[1], F_SETPIPE_SZ, bytes);
  return Pipe{fds[0], fds[1]};
}

void closePipe(const Pipe& p) {
  ::close(p.r);
  ::close(p.w);
}

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
void closeSpare(int fd) { ::close(fd); }

std::expected<size_t, std::error_code> splice(int from, int to, size_t max) {
  // The offsets are null because pipes and sockets have no position. At least one of the two
  // descriptors must be a pipe, so a socket-to-socket move takes two calls.
  const ssize_t n = ::splice(from, nullptr, to, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n < 0) return std::unexpected(lastError());
  return static_cast<size_t>(n);
}

}  // namespace vlm::core::platform
