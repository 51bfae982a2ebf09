#include "sandbox/line.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "util/files.hpp"
#include "util/json.hpp"

namespace vlm::sandbox {
namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Line::Line(std::string dir, Pki pki, std::string uuid) : dir_(std::move(dir)), pki_(std::move(pki)), uuid_(std::move(uuid)) {}

Line::~Line() { stop(); }

Result<> Line::start() {
  std::lock_guard lock(mu_);
  if (pid_ > 0) return {};
  if (port_ == 0) port_ = freePort();
  json config = {
      {"log", {{"loglevel", "warning"}}},
      {"dns", {{"hosts", {{"domain:velmora.test", "127.0.0.1"}}}}},
      {"inbounds",
       {{{"listen", "127.0.0.1"},
         {"port", port_},
         {"protocol", "vless"},
         {"settings", {{"clients", {{{"id", uuid_}}}}, {"decryption", "none"}}},
         {"streamSettings",
          {{"network", "tcp"},
           {"security", "tls"},
           {"tlsSettings", {{"certificates", {{{"certificateFile", pki_.serverCert}, {"keyFile", pki_.serverKey}}}}}}}}}}},
      {"outbounds", {{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}}}},
  };
  const std::string path = dir_ + "/line.json";
  if (auto w = files::writeAtomic(path, config.dump(2), 0600); !w) return w;
  const std::string log = dir_ + "/line.log";
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    // The line never outlives the sandbox, however the sandbox ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execlp("v2ray", "v2ray", "-config", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) return {};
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

void Line::stop() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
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
