// The proxy core's direct relay: what each way of moving bytes costs, side by side. Figures
// only; nothing here passes or fails. Build it with the release preset.
//
//   relay_bench [MIB]                      ways of relaying inside this program (vlm_core's relay)
//   relay_bench [MIB] LABEL=CORE_BINARY... whole core programs through SOCKS5 and a direct outbound
//
// For each it prints: single-stream and 4-stream throughput through loopback (MIB per stream,
// best of 3) with the relay's CPU-seconds per GiB; the resident size before, during and after
// rounds of 500 tunnels at once (core programs, and the buffer ways marked so); descriptors held per idle tunnel; for 300
// clients that never read while their server keeps sending: descriptors per tunnel, the drop in
// the system's available memory, the part of it in TCP socket buffers (kernel-accounted, also
// there without a relay) and the relay's own resident memory; and for core programs, how many
// of 400 tunnels work under a 1024 open-files limit.
//
// The source server runs in a process of its own, as does each relay, so descriptor counts and
// CPU time are the relay's alone. Memory figures are system-wide: run on a quiet machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "relay/pipe_pool.hpp"
#include "relay/relay.hpp"
#include "service/memory.hpp"
#include "tests/support/loopback.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vlm::core::PipePool;
using vlm::core::RelayOptions;

constexpr int kStuckClients = 300;
constexpr int kIdleTunnels = 200;

// ---- small socket helpers ----

int listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
    std::perror("listen");
    std::exit(2);
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int connectTo(int port) {
  int fd = vlm::loopback::dial(port);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recvAll(int fd, void* data, size_t n) {
  auto p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// ---- the source server: 'S' + size sends that many bytes (0: until the client goes), 'E' echoes ----

[[noreturn]] void runSource(int listenFd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (;;) {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      char req[9];
      if (!recvAll(c, req, sizeof req)) {
        ::close(c);
        return;
      }
      if (req[0] == 'E') {
        char buf[65536];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
          if (!sendAll(c, buf, static_cast<size_t>(n))) break;
        }
      } else {
        uint64_t size = 0;
        std::memcpy(&size, req + 1, 8);
        static const std::vector<char> block(1 << 18, 'z');
        uint64_t sent = 0;
        while (size == 0 || sent < size) {
          const size_t n = size == 0 ? block.size() : static_cast<size_t>(std::min<uint64_t>(block.size(), size - sent));
          if (!sendAll(c, block.data(), n)) break;
          sent += n;
        }
      }
      ::shutdown(c, SHUT_WR);
      char drain[256];
      while (::recv(c, drain, sizeof drain, 0) > 0) {
      }
      ::close(c);
    }).detach();
  }
}

// ---- a relay inside this program, the way the core runs it ----

struct Way {
  std::string name;
  bool pipes;
  size_t capacity;
  int pipeBytes;
  size_t bufferBytes;
  int clientSendBuffer = 0;  // SO_SNDBUF on the client's socket; 0 leaves the kernel's autotuning
  bool handsMemoryBack = false;  // the core's memory policy (service/memory.hpp)
  bool afterLoad = false;        // measure the resident size after rounds of load
};

asio::awaitable<void> serveOne(asio::ip::tcp::socket client, int sourcePort, const Way& way, PipePool* pool) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket upstream(ex);
  std::error_code ec;
  co_await upstream.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(sourcePort)},
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  upstream.set_option(asio::ip::tcp::no_delay(true), ec);
  vlm::core::TcpStream a(std::move(client)), b(std::move(upstream));
  RelayOptions o;
  o.bufferBytes = way.bufferBytes;
  o.pipes = pool;
  co_await vlm::core::relay(a, b, o);
}

[[noreturn]] void runRelay(int listenFd, int sourcePort, const Way& way) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io{1};
  if (way.handsMemoryBack) {
    vlm::core::memory::keepLargeBlocksMapped();
    vlm::core::memory::trimPeriodically(io, std::chrono::seconds(5));
  }
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::v4(), listenFd);
  std::optional<PipePool> pool;
  if (way.pipes) pool.emplace(way.capacity, INT_MAX, way.pipeBytes);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          std::error_code ec;
          auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) continue;
          s.set_option(asio::ip::tcp::no_delay(true), ec);
          if (way.clientSendBuffer) s.set_option(asio::socket_base::send_buffer_size(way.clientSendBuffer), ec);
          asio::co_spawn(io, serveOne(std::move(s), sourcePort, way, pool ? &*pool : nullptr), asio::detached);
        }
      },
      asio::detached);
  io.run();
  std::_Exit(0);
}

// ---- measuring a process ----

size_t fdCount(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

double rssMiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double memAvailableMiB() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("MemAvailable:", 0) == 0) return std::stod(line.substr(13)) / 1024.0;
  }
  return 0;
}

double tcpSocketMiB() {
  std::ifstream in("/proc/net/sockstat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TCP:", 0) != 0) continue;
    const size_t at = line.find(" mem ");
    if (at != std::string::npos) return std::stod(line.substr(at + 5)) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  }
  return 0;
}

// Bytes waiting inside the relay: in its pipes, and in its own sockets' send and receive queues.
struct Held {
  double pipesMiB = 0;
  double socketsMiB = 0;
};

Held heldBy(pid_t pid) {
  Held h;
  std::set<std::string> pipes;
  std::set<std::string> sockets;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
    if (target.rfind("pipe:[", 0) != 0 || !pipes.insert(target).second) continue;
    // Opening the pipe through /proc adds a reader for a moment; FIONREAD then tells its fill.
    int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int bytes = 0;
    if (fd >= 0 && ::ioctl(fd, FIONREAD, &bytes) == 0) h.pipesMiB += bytes / (1024.0 * 1024.0);
    if (fd >= 0) ::close(fd);
  }
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (!sockets.count(inode)) continue;
    const size_t colon = queues.find(':');
    h.socketsMiB += static_cast<double>(std::stoull(queues.substr(0, colon), nullptr, 16) + std::stoull(queues.substr(colon + 1), nullptr, 16)) /
                    (1024.0 * 1024.0);
  }
  return h;
}

// ---- the relay under test, seen from its clients ----

struct Target {
  std::string label;
  pid_t pid = -1;
  int port = 0;
  bool socks = false;
  int sourcePort = 0;
};

// A tunnel to the source server with its request sent: 'S' + size, or 'E'.
int tunnel(const Target& t, char mode, uint64_t size = 0) {
  int fd = connectTo(t.port);
  if (fd < 0) return -1;
  if (t.socks) {
    unsigned char hello[3] = {5, 1, 0};
    unsigned char answer[2];
    unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(t.sourcePort >> 8), static_cast<unsigned char>(t.sourcePort)};
    unsigned char reply[10];
    if (!sendAll(fd, hello, 3) || !recvAll(fd, answer, 2) || !sendAll(fd, req, 10) || !recvAll(fd, reply, 10) || reply[1] != 0) {
      ::close(fd);
      return -1;
    }
  }
  char request[9] = {mode};
  std::memcpy(request + 1, &size, 8);
  if (!sendAll(fd, request, sizeof request)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void waitForFds(pid_t pid, size_t atMost) {
  for (int i = 0; i < 200 && fdCount(pid) > atMost; ++i) std::this_thread::sleep_for(25ms);
}

struct Figures {
  double mbps1 = 0, mbps4 = 0, cpuPerGiB = 0;
  double fdsIdle = 0, fdsStuck = 0;
  double memDrop = 0, tcpMem = 0, rss = 0;
  Held held;
  int stuckOpened = 0;
  std::string tunnelsAtLimit = "-";
  bool loaded = false;
  double rssRest = 0, rssPeak = 0, rssAfter = 0;  // resident size around rounds of load
};

constexpr int kLoadRounds = 10;
constexpr int kLoadTunnels = 500;
constexpr uint64_t kLoadBytes = 256 << 10;
constexpr auto kQuietAfterLoad = 7s;

// Rounds of kLoadTunnels tunnels opened together, each bringing kLoadBytes down, then quiet:
// whether the memory a load took goes back once it has gone.
void measureLoad(const Target& t, Figures& f) {
  f.loaded = true;
  f.rssRest = rssMiB(t.pid);
  std::vector<char> buf(1 << 16);
  for (int round = 0; round < kLoadRounds; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < kLoadTunnels; ++i) {
      int fd = tunnel(t, 'S', kLoadBytes);
      if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) {
      while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
    }
    f.rssPeak = std::max(f.rssPeak, rssMiB(t.pid));
    for (int fd : fds) ::close(fd);
  }
  std::this_thread::sleep_for(kQuietAfterLoad);
  f.rssAfter = rssMiB(t.pid);
}

// Best of three rounds of `streams` parallel downloads of `mib` MiB each.
std::pair<double, double> throughput(const Target& t, int streams, uint64_t mib) {
  double best = 0, cpuPerGiB = 0;
  for (int round = 0; round < 3; ++round) {
    const double cpu0 = cpuSeconds(t.pid);
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    std::vector<uint64_t> got(static_cast<size_t>(streams));
    for (int s = 0; s < streams; ++s) {
      workers.emplace_back([&, s] {
        int fd = tunnel(t, 'S', mib << 20);
        if (fd < 0) return;
        std::vector<char> buf(1 << 20);
        for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got[static_cast<size_t>(s)] += static_cast<uint64_t>(n);
        ::close(fd);
      });
    }
    for (auto& w : workers) w.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t total = 0;
    for (auto g : got) total += g;
    if (total != static_cast<uint64_t>(streams) * (mib << 20)) {
      std::fprintf(stderr, "%s: a download came up short (%llu bytes)\n", t.label.c_str(), static_cast<unsigned long long>(total));
      return {0, 0};
    }
    const double mbps = static_cast<double>(total) / secs / 1e6;
    if (mbps > best) {
      best = mbps;
      cpuPerGiB = (cpuSeconds(t.pid) - cpu0) / (static_cast<double>(total) / (1 << 30));
    }
  }
  return {best, cpuPerGiB};
}

Figures measure(const Target& t, uint64_t mib, bool afterLoad) {
  Figures f;
  if (afterLoad) measureLoad(t, f);
  std::tie(f.mbps1, f.cpuPerGiB) = throughput(t, 1, mib);
  f.mbps4 = throughput(t, 4, mib / 4 > 0 ? mib / 4 : 1).first;

  // Idle tunnels: each carries one echoed byte, then sits.
  const size_t base = fdCount(t.pid);
  std::vector<int> fds;
  for (int i = 0; i < kIdleTunnels; ++i) {
    int fd = tunnel(t, 'E');
    char c = 'x';
    if (fd < 0 || !sendAll(fd, &c, 1) || !recvAll(fd, &c, 1)) break;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  if (!fds.empty()) f.fdsIdle = static_cast<double>(fdCount(t.pid) - base) / static_cast<double>(fds.size());
  for (int fd : fds) ::close(fd);
  fds.clear();
  waitForFds(t.pid, base);

  // Clients that never read while the server keeps sending.
  const double mem0 = memAvailableMiB(), tcp0 = tcpSocketMiB(), rss0 = rssMiB(t.pid);
  const size_t fds0 = fdCount(t.pid);
  for (int i = 0; i < kStuckClients; ++i) {
    int fd = tunnel(t, 'S', 0);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  f.stuckOpened = static_cast<int>(fds.size());
  // Until everything on the way has filled up: three calm samples in a row.
  double last = memAvailableMiB();
  for (int calm = 0, i = 0; calm < 3 && i < 100; ++i) {
    std::this_thread::sleep_for(300ms);
    const double now = memAvailableMiB();
    calm = std::abs(now - last) < 2.0 ? calm + 1 : 0;
    last = now;
  }
  f.memDrop = mem0 - memAvailableMiB();
  f.tcpMem = tcpSocketMiB() - tcp0;
  f.rss = rssMiB(t.pid) - rss0;
  f.held = heldBy(t.pid);
  if (!fds.empty()) f.fdsStuck = static_cast<double>(fdCount(t.pid) - fds0) / static_cast<double>(fds.size());
  for (int fd : fds) ::close(fd);
  waitForFds(t.pid, fds0);
  std::this_thread::sleep_for(500ms);
  return f;
}

// ---- whole core programs ----

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Target startCore(const std::string& label, const std::string& binary, const std::string& dir, int sourcePort, rlim_t openFiles) {
  const std::string config = dir + "/core.json";
  std::ofstream(config) << R"({"log":{"level":"warn"},"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":0}],)"
                        << R"("outbounds":[{"type":"direct","tag":"direct"}]})";
  const std::string log = dir + "/" + label + ".log";
  Target t{label, -1, 0, true, sourcePort};
  // The core prints its port only at info level: ask the kernel for a free one instead.
  int probe = listenLoopback();
  t.port = portOf(probe);
  ::close(probe);
  std::string text = readFile(config);
  text.replace(text.find("\"listen_port\":0"), 15, fmt::format("\"listen_port\":{}", t.port));
  std::ofstream(config) << text;
  t.pid = ::fork();
  if (t.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (openFiles) {
      rlimit rl{openFiles, openFiles};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(binary.c_str(), binary.c_str(), "run", "-c", config.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 400; ++i) {
    int fd = connectTo(t.port);
    if (fd >= 0) {
      ::close(fd);
      return t;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "%s did not start:\n%s\n", binary.c_str(), readFile(log).c_str());
  std::exit(2);
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// How many of 400 tunnels, opened together, carry a byte each way.
int tunnelsWorking(const Target& t) {
  std::vector<int> fds;
  for (int i = 0; i < 400; ++i) fds.push_back(tunnel(t, 'E'));
  int ok = 0;
  for (int fd : fds) {
    char c = 'x';
    if (fd >= 0 && sendAll(fd, &c, 1) && recvAll(fd, &c, 1)) ++ok;
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

void print(const std::vector<std::pair<std::string, Figures>>& rows, bool cores) {
  std::printf("\n%-34s %8s %8s %9s %8s | %-42s | %s\n", "", "", "", "", "", fmt::format("{} clients that never read", kStuckClients).c_str(),
              cores ? "400 tunnels" : "");
  std::printf("%-34s %8s %8s %9s %8s | %6s %7s %7s %6s %6s %6s | %s\n", "", "MB/s x1", "MB/s x4", "CPU-s/GiB", "fd/idle", "fd", "in", "in own",
              "RSS", "mem", "TCP", cores ? "at a 1024" : "");
  std::printf("%-34s %8s %8s %9s %8s | %6s %7s %7s %6s %6s %6s | %s\n", "", "", "", "", "tunnel", "/tunnel", "pipes", "sockets", "", "drop",
              "bufs", cores ? "file limit" : "");
  for (const auto& [name, f] : rows) {
    std::printf("%-34s %8.0f %8.0f %9.2f %8.2f | %6.2f %7.1f %7.0f %6.1f %6.0f %6.0f | %s\n", name.c_str(), f.mbps1, f.mbps4, f.cpuPerGiB,
                f.fdsIdle, f.fdsStuck, f.held.pipesMiB, f.held.socketsMiB, f.rss, f.memDrop, f.tcpMem, cores ? f.tunnelsAtLimit.c_str() : "");
  }
  std::printf("\nMiB throughout. in pipes / in own sockets: bytes waiting inside the relay; RSS: its resident memory growth;\n"
              "mem drop: the fall in the system's MemAvailable; TCP bufs: the growth of all TCP socket memory (both ends).\n");
  std::printf("\nResident MiB around %d rounds of %d tunnels at once, %llu KiB down each, then %lld s quiet:\n", kLoadRounds, kLoadTunnels,
              static_cast<unsigned long long>(kLoadBytes >> 10), static_cast<long long>(std::chrono::seconds(kQuietAfterLoad).count()));
  std::printf("%-34s %8s %8s %8s %10s\n", "", "at rest", "peak", "after", "after/rest");
  for (const auto& [name, f] : rows) {
    if (!f.loaded) continue;
    std::printf("%-34s %8.1f %8.1f %8.1f %10.2f\n", name.c_str(), f.rssRest, f.rssPeak, f.rssAfter, f.rssRest > 0 ? f.rssAfter / f.rssRest : 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  uint64_t mib = 1024;
  int first = 1;
  if (argc > 1 && std::isdigit(static_cast<unsigned char>(argv[1][0]))) {
    mib = std::stoull(argv[1]);
    first = 2;
  }
  int sourceListen = listenLoopback();
  const int sourcePort = portOf(sourceListen);
  pid_t source = ::fork();
  if (source == 0) runSource(sourceListen);
  ::close(sourceListen);

  std::vector<std::pair<std::string, Figures>> rows;
  if (first >= argc) {
    const Way ways[] = {
        {"splice, 1 MiB pipes (as the core)", true, 32, 1 << 20, 64 << 10},
        {"splice, 256 KiB pipes", true, 32, 256 << 10, 64 << 10},
        {"splice, 64 KiB pipes", true, 32, 0, 64 << 10},
        {"splice, pool of 1, 1 MiB pipe", true, 1, 1 << 20, 64 << 10},
        {"buffers of 256 KiB", false, 0, 0, 256 << 10, 0, false, true},
        {"buffers of 256 KiB, trimmed", false, 0, 0, 256 << 10, 0, true, true},
        {"buffers of 64 KiB", false, 0, 0, 64 << 10},
        {"buffers of 16 KiB", false, 0, 0, 16 << 10},
        {"1 MiB pipes, client sndbuf 512K", true, 32, 1 << 20, 64 << 10, 512 << 10},
    };
    for (const auto& way : ways) {
      std::fprintf(stderr, "measuring: %s\n", way.name.c_str());
      int listen = listenLoopback();
      Target t{way.name, -1, portOf(listen), false, sourcePort};
      t.pid = ::fork();
      if (t.pid == 0) runRelay(listen, sourcePort, way);
      ::close(listen);
      rows.emplace_back(way.name, measure(t, mib, way.afterLoad));
      stop(t.pid);
    }
    print(rows, false);
  } else {
    const std::string dir = std::filesystem::temp_directory_path() / fmt::format("vlm-relay-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    for (int i = first; i < argc; ++i) {
      const std::string arg = argv[i];
      const size_t eq = arg.find('=');
      const std::string label = eq == std::string::npos ? arg : arg.substr(0, eq);
      const std::string binary = eq == std::string::npos ? arg : arg.substr(eq + 1);
      std::fprintf(stderr, "measuring: %s\n", label.c_str());
      Target t = startCore(label, binary, dir, sourcePort, 0);
      Figures f = measure(t, mib, true);
      stop(t.pid);
      Target limited = startCore(label, binary, dir, sourcePort, 1024);
      f.tunnelsAtLimit = fmt::format("{} of 400", tunnelsWorking(limited));
      stop(limited.pid);
      rows.emplace_back(label, f);
    }
    std::filesystem::remove_all(dir);
    print(rows, true);
  }
  stop(source);
  return 0;
}
