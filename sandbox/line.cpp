#include "sandbox/line.hpp"

#include "tests/support/loopback.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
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

// The line's own programs (the Hysteria 2 server, the Reality front) are built beside this one.
std::string besideSelf(const std::string& program) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return program;
  std::string path(self, size_t(n));
  return path.substr(0, path.rfind('/') + 1) + program;
}

// Starts a program of the line that writes "host:port" to `ready` once it listens, and waits
// (at most 10 s) for that port.
Result<int> spawnListening(std::vector<std::string> args, const std::string& ready, const std::string& log, pid_t& pid) {
  ::unlink(ready.c_str());
  const std::string program = args.front();
  pid = spawn(std::move(args), log);
  if (pid < 0) return fail("fork failed");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = files::readAll(ready, 256); text && !text->empty()) {
      const auto colon = text->rfind(':');
      const int port = colon == std::string::npos ? 0 : std::atoi(text->c_str() + colon + 1);
      if (port > 0) return port;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      auto text = files::readAll(log, 1 << 16);
      return fail(fmt::format("{} exited: {}", program, text ? *text : std::string("no log")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail(fmt::format("{} did not listen within 10 s", program));
}

bool knownFault(const std::string& f) { return f.empty() || f == "sni" || f == "tls" || f == "tcp" || f == "proxy" || f == "proof"; }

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
  // The line's own port is the front's to pick (it reports what it bound); a line cut at TCP
  // has no front, and then a port that merely nobody serves does.
  if (port_ == 0 && fault_ == "tcp") port_ = loopback::freePort();
  // v2ray cannot be asked to pick its port: one seen free may be taken before v2ray binds it,
  // so a start that finds it taken is tried again on another.
  for (int attempt = 0;; ++attempt) {
    if (backendPort_ == 0) backendPort_ = loopback::freePort();
    auto started = startBackendLocked();
    if (started || attempt >= 7 || started.error().text.find("address already in use") == std::string::npos) {
      if (!started) return started;
      if (auto h = startHy2Locked(); !h) return h;
      return fault_ == "tcp" ? Result<>{} : openFrontLocked();
    }
    backendPort_ = 0;
  }
}

Result<> Line::startBackendLocked() {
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
    if (accepts(backendPort_)) return {};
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
  std::vector<std::string> args = {besideSelf("velmora-hy2-server"), "-listen", fmt::format("127.0.0.1:{}", hy2Port_), "-cert", pki_.serverCert,
                                   "-key", pki_.serverKey, "-passwords", passwords, "-map", "velmora.test=127.0.0.1", "-ready",
                                   dir_ + "/hy2-ready"};
  if (fault_ == "proxy") args.push_back("-deny-outbound");
  auto port = spawnListening(std::move(args), dir_ + "/hy2-ready", dir_ + "/hy2.log", hy2Pid_);
  if (!port) return std::unexpected(port.error());
  hy2Port_ = *port;
  return {};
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
  if (frontPid_ > 0) return {};
  // The private key reaches the front in a file only this user can read, never on a command line.
  std::string keys;
  for (uint8_t b : keys_->privateKey) keys += fmt::format("{:02x}", b);
  keys += "\n" + keys_->shortIdHex + "\n";
  const std::string keyFile = dir_ + "/reality-keys";
  if (auto w = files::writeAtomic(keyFile, keys, 0600); !w) return w;
  std::string names;
  for (const char* n : kRealityNames) names += (names.empty() ? "" : ",") + std::string(n);
  const bool firstStart = port_ == 0;  // then the front picks the line's port
  std::vector<std::string> args = {besideSelf("velmora-reality-front"), "-listen", fmt::format("127.0.0.1:{}", port_), "-keys", keyFile,
                                   "-names", names, "-backend", fmt::format("127.0.0.1:{}", backendPort_), "-camouflage",
                                   fmt::format("127.0.0.1:{}", camouflagePort_), "-ready", dir_ + "/front-ready"};
  if (fault_ == "sni" || fault_ == "tls" || fault_ == "proof") args.insert(args.end(), {"-fault", fault_});
  auto port = spawnListening(std::move(args), dir_ + "/front-ready", dir_ + "/front.log", frontPid_);
  if (!port) return std::unexpected(port.error());
  if (firstStart) port_ = *port;
  return {};
}

void Line::closeFrontLocked() { stopChild(frontPid_); }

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
