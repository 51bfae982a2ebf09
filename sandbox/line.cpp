#include "sandbox/line.hpp"

#include "tests/support/loopback.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sandbox/reality.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace vlm::sandbox {
namespace {



bool accepts(int port) {
  int fd = loopback::dial(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// One client of the front: the fault decides what it meets; otherwise the Reality front
// takes it (to v2ray when authenticated, to the camouflage site when not).
void serveClient(int client, int backendPort, int camouflagePort, std::string fault, std::shared_ptr<const RealityKeys> keys) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } c{client};
  if (fault == "tls") return;
  if (fault == "sni") {
    // The TLS hello carries the server name in clear text; a filtering network reads it there.
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    std::string first(16384, '\0');
    ssize_t n = ::recv(client, first.data(), first.size(), MSG_PEEK);
    if (n <= 0) return;
    first.resize(size_t(n));
    if (first.find("velmora.test") != std::string::npos) return;
  }
  serveReality(client, *keys, {std::begin(kRealityNames), std::end(kRealityNames)}, backendPort, camouflagePort);
}

// Starts a program of the line (found on PATH unless the name holds a slash) with its output
// in `log`; -1 when fork fails.
pid_t spawn(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The line never outlives the sandbox, however the sandbox ends.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// Ends a child politely, then firmly.
void stopChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// The Hysteria 2 server is built beside this program.
std::string hy2ServerPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "velmora-hy2-server";
  std::string path(self, size_t(n));
  return path.substr(0, path.rfind('/') + 1) + "velmora-hy2-server";
}

bool knownFault(const std::string& f) { return f.empty() || f == "sni" || f == "tls" || f == "tcp" || f == "proxy"; }

}  // namespace

Line::Line(std::string dir, Pki pki, std::string uuid, RealityKeys keys)
    : dir_(std::move(dir)), pki_(std::move(pki)), uuid_(std::move(uuid)), keys_(std::make_shared<const RealityKeys>(std::move(keys))),
      camouflage_(pki_.serverCert, pki_.serverKey) {}

Line::~Line() { stop(); }

Result<> Line::start() {
  std::lock_guard lock(mu_);
  return startLocked();
}

Result<> Line::startLocked() {
  if (pid_ > 0) return {};
  if (camouflagePort_ == 0) {
    auto port = camouflage_.start();
    if (!port) return std::unexpected(port.error());
    camouflagePort_ = *port;
  }
  if (port_ == 0) port_ = loopback::freePort();
  if (backendPort_ == 0) backendPort_ = loopback::freePort();
  // A line whose outbound is dead still completes its TLS and VLESS handshakes.
  json outbound = fault_ == "proxy" ? json{{"protocol", "blackhole"}}
                                    : json{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}};
  json config = {
      {"log", {{"loglevel", "warning"}}},
      {"dns", {{"hosts", {{"domain:velmora.test", "127.0.0.1"}}}}},
      {"inbounds",
       {{{"listen", "127.0.0.1"},
         {"port", backendPort_},
         {"protocol", "vless"},
         {"settings", {{"clients", {{{"id", uuid_}}}}, {"decryption", "none"}}},
         // TLS ends at the Reality front; v2ray still checks every VLESS byte.
         {"streamSettings", {{"network", "tcp"}, {"security", "none"}}}}}},
      {"outbounds", {outbound}},
  };
  const std::string path = dir_ + "/line.json";
  if (auto w = files::writeAtomic(path, config.dump(2), 0600); !w) return w;
  const std::string log = dir_ + "/line.log";
  pid_t pid = spawn({"v2ray", "-config", path}, log);
  if (pid < 0) return fail("fork failed");
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(backendPort_)) {
      if (auto h = startHy2Locked(); !h) return h;
      return fault_ == "tcp" ? Result<>{} : openFrontLocked();
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      auto text = files::readAll(log, 1 << 16);
      return fail("v2ray exited: " + (text ? *text : std::string("no log")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("v2ray did not listen within 10 s");
}

Result<> Line::startHy2Locked() {
  if (hy2Pid_ > 0) return {};
  const std::string passwords = dir_ + "/hy2-passwords";
  if (auto w = files::writeAtomic(passwords, hy2Passwords_, 0600); !w) return w;
  const std::string ready = dir_ + "/hy2-ready";
  ::unlink(ready.c_str());
  const std::string log = dir_ + "/hy2.log";
  const std::string program = hy2ServerPath();
  std::vector<std::string> args = {program, "-listen", fmt::format("127.0.0.1:{}", hy2Port_), "-cert", pki_.serverCert, "-key",
                                   pki_.serverKey, "-passwords", passwords, "-map", "velmora.test=127.0.0.1", "-ready", ready};
  if (fault_ == "proxy") args.push_back("-deny-outbound");
  pid_t pid = spawn(std::move(args), log);
  if (pid < 0) return fail("fork failed");
  hy2Pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = files::readAll(ready, 256); text && !text->empty()) {
      const auto colon = text->rfind(':');
      hy2Port_ = colon == std::string::npos ? 0 : std::atoi(text->c_str() + colon + 1);
      if (hy2Port_ > 0) return {};
    }
    int status = 0;
    if (::waitpid(hy2Pid_, &status, WNOHANG) == hy2Pid_) {
      hy2Pid_ = -1;
      auto text = files::readAll(log, 1 << 16);
      return fail(fmt::format("the Hysteria 2 server ({}) exited: {}", program, text ? *text : std::string("no log")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("the Hysteria 2 server did not listen within 10 s");
}

int Line::hy2Port() {
  std::lock_guard lock(mu_);
  return hy2Port_;
}

Result<> Line::grantHy2Password(const std::string& password) {
  std::lock_guard lock(mu_);
  hy2Passwords_ += password + "\n";
  return files::writeAtomic(dir_ + "/hy2-passwords", hy2Passwords_, 0600);
}

Result<> Line::openFrontLocked() {
  if (frontFd_ >= 0) return {};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return fail(fmt::format("the line's port {} cannot be opened", port_));
  }
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    ::close(fd);
    return fail("pipe failed");
  }
  frontFd_ = fd;
  front_ = std::thread([fd, wake = wakeFd_[0], backend = backendPort_, camouflage = camouflagePort_, fault = fault_, keys = keys_] {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread(serveClient, client, backend, camouflage, fault, keys).detach();
    }
  });
  return {};
}

void Line::closeFrontLocked() {
  if (frontFd_ < 0) return;
  (void)!::write(wakeFd_[1], "x", 1);
  front_.join();
  ::close(frontFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
  frontFd_ = wakeFd_[0] = wakeFd_[1] = -1;
}

Result<> Line::setFault(const std::string& fault) {
  if (!knownFault(fault)) return fail("unknown line fault: " + fault);
  std::lock_guard lock(mu_);
  const bool outboundChanges = (fault == "proxy") != (fault_ == "proxy");
  const bool wasRunning = pid_ > 0;
  closeFrontLocked();
  fault_ = fault;
  if (!wasRunning) return {};
  if (outboundChanges) {
    stopLocked();
    return startLocked();
  }
  return fault_ == "tcp" ? Result<>{} : openFrontLocked();
}

void Line::stop() {
  std::lock_guard lock(mu_);
  stopLocked();
}

void Line::stopLocked() {
  closeFrontLocked();
  stopChild(hy2Pid_);
  stopChild(pid_);
}

bool Line::running() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

}  // namespace vlm::sandbox
