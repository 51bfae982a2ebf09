// The real program against a real peer: velmora-new-core started as the client starts it, with
// Debian's v2ray as the VLESS + TLS line (test CA made by openssl) and a local web server
// reachable by name only through the line. A peer that can take any free port is given port 0
// and tells us which it took; v2ray, which cannot, is started again on other ports when one it
// was given was taken meanwhile (see startV2ray).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "tests/support/loopback.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kUuid = "6a1f2d3c-4b5e-4f60-8a7b-9c0d1e2f3a4b";
const char* kRealityShortId = "0123456789abcdef";
const char* kSalamander = "cry me a river";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


int connectTo(int port) {
  int fd = vlm::loopback::dial(port);
  if (fd < 0) return -1;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string readExactly(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string readToEnd(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Waits (bounded) for the peer to close without sending; true when it did.
bool closesEmpty(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// The core under test: this build's program, or the one VELMORA_TEST_CORE names (the Windows
// core), run through VELMORA_TEST_CORE_EMULATOR when that is set (scripts/wine-run).
std::vector<std::string> coreCommand() {
  const char* core = std::getenv("VELMORA_TEST_CORE");
  const char* emulator = std::getenv("VELMORA_TEST_CORE_EMULATOR");
  std::vector<std::string> cmd;
  if (emulator && *emulator) cmd.push_back(emulator);
  cmd.push_back(core && *core ? core : CORE_BINARY);
  return cmd;
}
bool windowsCore() { return coreCommand().back().ends_with(".exe"); }

// `openFiles` (when set) becomes the child's soft and hard open-files limit; for the Windows
// core, which has no such limit, the cap it holds itself to.
pid_t spawn(const std::vector<std::string>& args, const std::string& outPath, rlim_t openFiles = 0, bool asCore = false) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (openFiles != 0 && asCore && windowsCore()) {
      ::setenv("VELMORA_OPEN_FILES", std::to_string(openFiles).c_str(), 1);
    } else if (openFiles != 0) {
      rlimit rl{openFiles, openFiles};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(126);
    }
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// A peer from the sandbox that writes its bound address into a ready file (`base`-ready) and
// its output to `base`.log; its port, or 0 when it is not ready within 10 s.
int startPeer(std::vector<std::string> args, const std::string& base, pid_t& pid) {
  args.insert(args.end(), {"-ready", base + "-ready"});
  pid = spawn(args, base + ".log");
  for (int i = 0; i < 200; ++i) {
    const std::string ready = readFile(base + "-ready");
    if (auto colon = ready.rfind(':'); colon != std::string::npos) return std::atoi(ready.c_str() + colon + 1);
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

int stopProcess(pid_t pid, int sig = SIGTERM) {
  ::kill(pid, sig);
  int status = 0;
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// Starts Debian's v2ray on loopback ports picked for it: `config` gets them and returns its
// configuration. v2ray cannot be told to take any free port and say which, and a port that was
// free when we looked can be taken before v2ray binds it (a loaded machine's other tests, the
// sandbox, the system). So when v2ray stops with "address already in use", it is started again
// on other ports. Ready once it says it started (after all its listeners are bound); its
// process and ports, or pid -1 with the log's text in `error`.
struct V2ray {
  pid_t pid = -1;
  std::vector<int> ports;
  std::string error;
};
V2ray startV2ray(size_t portCount, const std::function<json(const std::vector<int>&)>& config, const std::string& base) {
  V2ray v;
  for (int attempt = 0; attempt < 8; ++attempt) {
    v.ports.clear();
    for (size_t i = 0; i < portCount; ++i) v.ports.push_back(vlm::loopback::freePort());
    std::ofstream(base + ".json") << config(v.ports).dump(2);
    v.pid = spawn({"v2ray", "-config", base + ".json"}, base + ".log");
    bool exited = false;
    for (int i = 0; i < 400 && !exited; ++i) {
      if (std::regex_search(readFile(base + ".log"), std::regex(R"(core: V2Ray \S+ started)"))) return v;
      int status = 0;
      exited = ::waitpid(v.pid, &status, WNOHANG) == v.pid;
      if (!exited) std::this_thread::sleep_for(25ms);
    }
    v.error = readFile(base + ".log");
    if (!exited) {
      stopProcess(v.pid);
      break;
    }
    if (v.error.find("address already in use") == std::string::npos) break;
  }
  v.pid = -1;
  return v;
}

// Binds `fd` to 127.0.0.1 on a port the system picks; that port, or 0 when it could not.
int bindAnyLoopbackPort(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A loopback port held bound but not listening: a connection to it is refused, and no other
// program can take it while the test runs (as one could a port merely seen free).
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bindAnyLoopbackPort(fd_);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What the web server below sends for /bytes/N: N bytes in a pattern that shows a lost or
// repeated stretch.
std::string bulkBody(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// A tiny web server on both loopbacks (the line may dial either): answers every request with
// the request head it received, so tests can see what arrived, or GET /bytes/N with bulkBody(N).
class EchoWeb {
 public:
  EchoWeb() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int zero = 0, one = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~EchoWeb() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::thread([c] {
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        const std::string body = head.starts_with("GET /bytes/") ? bulkBody(std::stoul(head.substr(11))) : "ECHO\n" + head.substr(0, head.find("\r\n\r\n") + 4);
        sendAll(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body));
        ::shutdown(c, SHUT_WR);
        ::recv(c, buf, sizeof buf, 0);
        ::close(c);
      }).detach();
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UDP echo on both loopbacks that answers "echo:" and what came, and keeps what came.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int zero = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin6_port);
    }
    thread_ = std::thread([this] {
      char buf[2048];
      for (;;) {
        sockaddr_in6 from{};
        socklen_t flen = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 0) return;  // an empty read: shut down
        const std::string got(buf, static_cast<size_t>(n));
        {
          std::lock_guard lock(mu_);
          received_.push_back(got);
        }
        const std::string reply = "echo:" + got;
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UdpEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

struct Core {
  pid_t pid = -1;
  int port = 0;
  std::string log;
  std::string text() const { return readFile(log); }
};

class CoreIntegration : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / fmt::format("vlm-core-it-{}", ::getpid());
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    std::ofstream(d + "/server.ext") << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                        "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:velmora.test,DNS:*.velmora.test\n";
    const std::string curve = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cmd = fmt::format(
        "cd '{0}' && openssl req -x509 {1} -days 2 -keyout ca.key -out ca.pem -subj '/CN=Core Test CA' && "
        "openssl req {1} -keyout server.key -out server.csr -subj /CN=line.velmora.test && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem -extfile server.ext",
        d, curve);
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << "openssl failed";
    std::istringstream pem(readFile(d + "/ca.pem"));
    for (std::string line; std::getline(pem, line);) {
      if (!line.empty()) pemLines_.push_back(line);
    }
    web_ = new EchoWeb();
    // The line first: the Reality front is pointed at its ports.
    const V2ray line = startV2ray(2, [&d](const std::vector<int>& ports) -> json { return {
        {"log", {{"loglevel", "warning"}}},
        {"dns", {{"hosts", {{"domain:velmora.test", "127.0.0.1"}}}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"},
           {"port", ports[0]},
           {"protocol", "vless"},
           {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}},
           {"streamSettings",
            {{"network", "tcp"},
             {"security", "tls"},
             {"tlsSettings", {{"certificates", {{{"certificateFile", d + "/server.pem"}, {"keyFile", d + "/server.key"}}}}}}}}},
          // Behind the Reality front, which ends TLS itself.
          {{"listen", "127.0.0.1"},
           {"port", ports[1]},
           {"protocol", "vless"},
           {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}},
           {"streamSettings", {{"network", "tcp"}, {"security", "none"}}}}}},
        {"outbounds", {{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIP"}}}}}},
    }; }, d + "/line");
    ASSERT_GT(line.pid, 0) << "v2ray did not start: " << line.error;
    linePid_ = line.pid;
    linePort_ = line.ports[0];
    clearPort_ = line.ports[1];
    // The Hysteria 2 lines beside it: the sandbox's Go server with the same certificate and
    // reach, once plain and once behind Salamander.
    std::ofstream(d + "/hy2-passwords") << "hy2-password\n";
    const std::vector<std::string> hy2 = {HY2_SERVER, "-listen", "127.0.0.1:0", "-cert", d + "/server.pem", "-key", d + "/server.key",
                                          "-passwords", d + "/hy2-passwords", "-map", "velmora.test=127.0.0.1"};
    hy2Port_ = startPeer(hy2, d + "/hy2", hy2Pid_);
    ASSERT_GT(hy2Port_, 0) << "the Hysteria 2 server did not start: " << readFile(d + "/hy2.log");
    auto obfs = hy2;
    obfs.insert(obfs.end(), {"-obfs", kSalamander});
    hy2ObfsPort_ = startPeer(obfs, d + "/hy2-obfs", hy2ObfsPid_);
    ASSERT_GT(hy2ObfsPort_, 0) << "the Salamander server did not start: " << readFile(d + "/hy2-obfs.log");
    // The Reality line: the sandbox's Go front (Go's crypto/tls) before v2ray's clear inbound,
    // with an X25519 key made by openssl; a client it does not recognise meets v2ray's TLS port.
    ASSERT_EQ(std::system(fmt::format("cd '{}' && openssl genpkey -algorithm X25519 -outform DER -out reality.der && "
                                      "openssl pkey -inform DER -in reality.der -pubout -outform DER -out reality-pub.der >/dev/null 2>&1 && "
                                      "tail -c 32 reality-pub.der | basenc --base64url | tr -d '=\\n' >reality-pub.txt",
                                      d)
                              .c_str()),
              0);
    const std::string priv = readFile(d + "/reality.der"), pub = readFile(d + "/reality-pub.der");
    ASSERT_TRUE(priv.size() >= 32 && pub.size() >= 32);
    std::string keys;
    for (unsigned char c : priv.substr(priv.size() - 32)) keys += fmt::format("{:02x}", c);
    std::ofstream(d + "/reality-keys") << keys << "\n" << kRealityShortId << "\n";
    realityPublicKey_ = readFile(d + "/reality-pub.txt");
    realityPort_ = startPeer({REALITY_FRONT, "-listen", "127.0.0.1:0", "-keys", d + "/reality-keys", "-names", "line.velmora.test",
                              "-backend", fmt::format("127.0.0.1:{}", clearPort_), "-camouflage", fmt::format("127.0.0.1:{}", linePort_)},
                             d + "/reality", realityPid_);
    ASSERT_GT(realityPort_, 0) << "the Reality front did not start: " << readFile(d + "/reality.log");
  }

  static void TearDownTestSuite() {
    if (linePid_ > 0) stopProcess(linePid_);
    if (hy2Pid_ > 0) stopProcess(hy2Pid_);
    if (hy2ObfsPid_ > 0) stopProcess(hy2ObfsPid_);
    if (realityPid_ > 0) stopProcess(realityPid_);
    delete web_;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void TearDown() override {
    for (auto& c : cores_) {
      if (c.pid > 0) stopProcess(c.pid, SIGKILL);
    }
  }

  static json vlessOutbound(const std::string& uuid = kUuid, int port = 0) {
    return {{"type", "vless"},
            {"tag", "proxy"},
            {"server", "127.0.0.1"},
            {"server_port", port ? port : linePort_},
            {"uuid", uuid},
            {"flow", ""},
            {"tls", {{"enabled", true}, {"server_name", "line.velmora.test"}, {"insecure", false}, {"certificate", pemLines_}}}};
  }

  // The line through the core's own TLS 1.3 client: the browser-shaped hello against v2ray's
  // TLS, and Reality through the front.
  json uTlsOutbound() const {
    json o = vlessOutbound();
    o["tls"]["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
    return o;
  }
  json realityOutbound() const {
    json o = vlessOutbound(kUuid, realityPort_);
    o["tls"] = {{"enabled", true},
                {"server_name", "line.velmora.test"},
                {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                {"reality", {{"enabled", true}, {"public_key", realityPublicKey_}, {"short_id", kRealityShortId}}}};
    return o;
  }

  // The connection configuration's shape, on free ports.
  static json connectConfig(json rules = json::array()) {
    json base = json::array({json{{"inbound", json::array({"new-repair-probe"})}, {"outbound", "proxy"}},
                             json{{"action", "sniff"}, {"timeout", "300ms"}},
                             json{{"protocol", "dns"}, {"action", "hijack-dns"}}});
    for (auto& r : rules) base.push_back(r);
    base.push_back(json{{"ip_is_private", true}, {"outbound", "direct"}});
    return {{"log", {{"level", "info"}, {"timestamp", true}}},
            {"dns",
             {{"servers", json::array({json{{"type", "udp"}, {"tag", "local"}, {"server", "223.5.5.5"}}})},
              {"rules", nullptr},
              {"strategy", "prefer_ipv4"},
              {"independent_cache", true}}},
            {"inbounds", json::array({json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}},
                                      json{{"type", "mixed"}, {"tag", "new-repair-probe"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
            {"outbounds", json::array({vlessOutbound(), json{{"type", "direct"}, {"tag", "direct"}}, json{{"type", "block"}, {"tag", "block"}}})},
            {"route", {{"auto_detect_interface", true}, {"default_domain_resolver", {{"server", "local"}}}, {"rule_set", nullptr}, {"rules", base}, {"final", "proxy"}}}};
  }

  // Starts the core and learns its first inbound's port from its start line.
  Core startCore(const json& config, const std::string& name, rlim_t openFiles = 0) {
    const std::string path = (dir_ / (name + ".json")).string();
    std::ofstream(path) << config.dump(2);
    Core c;
    c.log = (dir_ / (name + ".log")).string();
    std::vector<std::string> args = coreCommand();
    args.insert(args.end(), {"run", "-c", path});
    c.pid = spawn(args, c.log, openFiles, true);
    const std::regex started(R"(tcp server started at 127\.0\.0\.1:(\d+))");
    // Wine takes a few seconds to start a program.
    for (int i = 0; i < (windowsCore() ? 800 : 200) && c.port == 0; ++i) {
      std::smatch m;
      std::string text = c.text();
      if (std::regex_search(text, m, started)) c.port = std::stoi(m[1]);
      else std::this_thread::sleep_for(25ms);
    }
    EXPECT_NE(c.port, 0) << c.text();
    cores_.push_back(c);
    return c;
  }

  // SOCKS5 CONNECT; returns the socket and the reply code (or -1 when no reply came).
  static std::pair<int, int> socksConnect(int port, const std::string& host, int dport, bool asAddress = false) {
    int fd = connectTo(port);
    if (fd < 0) return {-1, -1};
    sendAll(fd, std::string("\x05\x01\x00", 3));
    if (readExactly(fd, 2) != std::string("\x05\x00", 2)) return {fd, -1};
    std::string req("\x05\x01\x00", 3);
    if (asAddress) {
      in_addr a{};
      inet_pton(AF_INET, host.c_str(), &a);
      req += '\x01';
      req.append(reinterpret_cast<const char*>(&a), 4);
    } else {
      req += '\x03';
      req += static_cast<char>(host.size());
      req += host;
    }
    req += static_cast<char>(dport >> 8);
    req += static_cast<char>(dport & 0xff);
    sendAll(fd, req);
    std::string reply = readExactly(fd, 10);
    if (reply.size() != 10) return {fd, -1};
    return {fd, static_cast<unsigned char>(reply[1])};
  }

  static std::string webName() { return "web.velmora.test"; }

  // The lines of one connection (by its id), found by a line it wrote.
  static std::vector<std::string> connectionLines(const std::string& log, const std::string& marker) {
    std::istringstream in(log);
    std::string id;
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    const std::regex idRe(R"(\[(\d+) \d+(?:ms|\.?\d*s)\])");
    for (const auto& l : all) {
      std::smatch m;
      if (l.find(marker) != std::string::npos && std::regex_search(l, m, idRe)) {
        id = m[1];
        break;
      }
    }
    std::vector<std::string> out;
    if (id.empty()) return out;
    for (const auto& l : all) {
      if (l.find("[" + id + " ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  static fs::path dir_;
  static std::vector<std::string> pemLines_;
  static EchoWeb* web_;
  static int linePort_;
  static pid_t linePid_;
  static int hy2Port_;
  static pid_t hy2Pid_;
  static int hy2ObfsPort_;
  static pid_t hy2ObfsPid_;
  static int clearPort_;
  static int realityPort_;
  static pid_t realityPid_;
  static std::string realityPublicKey_;
  std::vector<Core> cores_;

  // Through `outbound` to the echo site; the answer, and the core's third line for it.
  std::pair<std::string, std::string> fetchThrough(const json& outbound, const std::string& name) {
    json config = connectConfig();
    config["outbounds"][0] = outbound;
    Core core = startCore(config, name);
    auto [fd, code] = socksConnect(core.port, webName(), web_->port());
    if (code != 0) return {fmt::format("SOCKS reply {}", code), core.text()};
    sendAll(fd, fmt::format("GET /via-{} HTTP/1.1\r\nHost: {}\r\n\r\n", name, webName()));
    std::string answer = readToEnd(fd);
    ::close(fd);
    auto lines = connectionLines(core.text(), fmt::format("inbound connection to {}:{}", webName(), web_->port()));
    return {answer, lines.size() >= 3 ? lines[2] : core.text()};
  }

  static json hysteria2Outbound(const std::string& password, bool salamander = false) {
    json out = {{"type", "hysteria2"},
                {"tag", "proxy"},
                {"server", "127.0.0.1"},
                {"server_port", salamander ? hy2ObfsPort_ : hy2Port_},
                {"password", password},
                {"tls", {{"enabled", true}, {"server_name", "line.velmora.test"}, {"certificate", pemLines_}}}};
    if (salamander) out["obfs"] = {{"type", "salamander"}, {"password", kSalamander}};
    return out;
  }
};

fs::path CoreIntegration::dir_;
std::vector<std::string> CoreIntegration::pemLines_;
EchoWeb* CoreIntegration::web_ = nullptr;
int CoreIntegration::linePort_ = 0;
pid_t CoreIntegration::linePid_ = -1;
int CoreIntegration::hy2Port_ = 0;
pid_t CoreIntegration::hy2Pid_ = -1;
int CoreIntegration::hy2ObfsPort_ = 0;
pid_t CoreIntegration::hy2ObfsPid_ = -1;
int CoreIntegration::clearPort_ = 0;
int CoreIntegration::realityPort_ = 0;
pid_t CoreIntegration::realityPid_ = -1;
std::string CoreIntegration::realityPublicKey_;

// Whether the QUIC stack (loaded only for hysteria2 outbounds) is mapped into the process.
bool mapsQuicStack(pid_t pid) { return readFile(fmt::format("/proc/{}/maps", pid)).find("libngtcp2") != std::string::npos; }
void expectQuicStackMapped(pid_t pid, bool mapped) {
  if (windowsCore()) {
    std::printf("[   NOTE   ] not checked: the Windows core links its QUIC stack in, so there is no module to load\n");
    return;
  }
  EXPECT_EQ(mapsQuicStack(pid), mapped);
}

TEST_F(CoreIntegration, Socks5ThroughTheLineAndItsLogLines) {
  Core core = startCore(connectConfig(), "socks");
  auto [fd, code] = socksConnect(core.port, webName(), web_->port());
  ASSERT_EQ(code, 0);
  sendAll(fd, fmt::format("GET /via-socks HTTP/1.1\r\nHost: {}\r\n\r\n", webName()));
  std::string answer = readToEnd(fd);
  ::close(fd);
  EXPECT_NE(answer.find("ECHO\nGET /via-socks HTTP/1.1"), std::string::npos) << answer;

  const std::string dst = fmt::format("{}:{}", webName(), web_->port());
  auto lines = connectionLines(core.text(), "inbound connection to " + dst);
  ASSERT_GE(lines.size(), 3u) << core.text();
  const std::regex shape(R"(^[+-]\d{4} \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} INFO \[\d+ \d+ms\] )");
  EXPECT_TRUE(std::regex_search(lines[0], shape)) << lines[0];
  EXPECT_NE(lines[0].find("inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("inbound/mixed[mixed-in]: inbound connection to " + dst), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("outbound/vless[proxy]: outbound connection to " + dst), std::string::npos) << lines[2];
  expectQuicStackMapped(core.pid, false);
}

// The core's own TLS 1.3 client with the browser-shaped hello: against v2ray's TLS (uTLS) and
// through the Reality front (Go's crypto/tls, proving an Ed25519 key the hello does not offer).
TEST_F(CoreIntegration, OwnTlsClientThroughV2rayAndTheRealityFront) {
  json utls = uTlsOutbound();
  json reality = realityOutbound();
  for (const auto& [name, outbound] : {std::pair{"utls", utls}, std::pair{"reality", reality}}) {
    auto [answer, line] = fetchThrough(outbound, name);
    EXPECT_NE(answer.find(fmt::format("ECHO\nGET /via-{} HTTP/1.1", name)), std::string::npos) << name << ": " << answer;
    EXPECT_NE(line.find("outbound/vless[proxy]: outbound connection to "), std::string::npos) << name << ": " << line;
  }
}

// Plain and behind Salamander (the Go server unmasks with its own implementation).
TEST_F(CoreIntegration, Hysteria2ThroughTheGoServerAndItsLogLines) {
  for (const bool salamander : {false, true}) {
    SCOPED_TRACE(salamander ? "salamander" : "plain");
    json config = connectConfig();
    config["outbounds"][0] = hysteria2Outbound("hy2-password", salamander);
    Core core = startCore(config, salamander ? "hy2-salamander-core" : "hy2-core");
    auto [fd, code] = socksConnect(core.port, webName(), web_->port());
    ASSERT_EQ(code, 0);
    sendAll(fd, fmt::format("GET /via-hysteria2 HTTP/1.1\r\nHost: {}\r\n\r\n", webName()));
    std::string answer = readToEnd(fd);
    ::close(fd);
    EXPECT_NE(answer.find("ECHO\nGET /via-hysteria2 HTTP/1.1"), std::string::npos) << answer;
    const std::string dst = fmt::format("{}:{}", webName(), web_->port());
    auto lines = connectionLines(core.text(), "inbound connection to " + dst);
    ASSERT_GE(lines.size(), 3u) << core.text();
    EXPECT_NE(lines[2].find("outbound/hysteria2[proxy]: outbound connection to " + dst), std::string::npos) << lines[2];
    expectQuicStackMapped(core.pid, true);
  }
}

// The server answers a wrong password with its web page, not 233: the connection fails with
// the core's own line, and the SOCKS client is told so.
TEST_F(CoreIntegration, Hysteria2WrongPasswordFailsWithTheCoresLine) {
  json config = connectConfig();
  config["outbounds"][0] = hysteria2Outbound("not-the-password");
  Core core = startCore(config, "hy2-wrong");
  auto [fd, code] = socksConnect(core.port, webName(), web_->port());
  EXPECT_NE(code, 0);
  ::close(fd);
  for (int i = 0; i < 100 && core.text().find("ERROR") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(core.text().find(fmt::format("connection: open connection to {}:{} using outbound/hysteria2[proxy]: "
                                         "hysteria2: authentication failed (the server answered 404)",
                                         webName(), web_->port())),
            std::string::npos)
      << core.text();
}

// SOCKS5 UDP ASSOCIATE with a client we did not write: Debian's v2ray, its socks outbound
// pointed at the core, carrying datagrams from two dokodemo-door ports. One target is an
// address (private, so direct), the other a name under the line's domain (through the line as
// VLESS UDP); both echo back through the association.
TEST_F(CoreIntegration, Socks5UdpAssociateWithV2rayAsTheClient) {
  // On both loopbacks: the line resolves the name to either.
  UdpEcho udpEcho;
  const int echoPort = udpEcho.port();

  Core core = startCore(connectConfig(json::array({json{{"domain_suffix", json::array({"velmora.test"})}, {"outbound", "proxy"}}})), "socksudp");
  auto dokodemo = [](int port, const std::string& to, int toPort) {
    return json{{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "dokodemo-door"},
                {"settings", {{"address", to}, {"port", toPort}, {"network", "udp"}}}};
  };
  const V2ray client = startV2ray(2, [&](const std::vector<int>& ports) {
    return json{{"log", {{"loglevel", "warning"}}},
                {"inbounds", json::array({dokodemo(ports[0], "127.0.0.1", echoPort), dokodemo(ports[1], "echo.velmora.test", echoPort)})},
                {"outbounds", json::array({json{{"protocol", "socks"}, {"settings", {{"servers", json::array({json{{"address", "127.0.0.1"}, {"port", core.port}}})}}}}})}};
  }, (dir_ / "socks-client").string());
  ASSERT_GT(client.pid, 0) << "v2ray did not start: " << client.error;
  const int directPort = client.ports[0], linePort = client.ports[1];
  struct Stop {
    pid_t pid;
    ~Stop() { stopProcess(pid); }
  } stopClient{client.pid};

  // Sends through v2ray's port until an answer comes.
  auto exchange = [](int port, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 300'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    std::string got;
    for (int i = 0; i < 30 && got.empty(); ++i) {
      ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      char buf[2048];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
  };
  EXPECT_EQ(exchange(directPort, "to an address"), "echo:to an address") << core.text() << readFile((dir_ / "socks-client.log").string());
  EXPECT_EQ(exchange(linePort, "to a name"), "echo:to a name") << core.text();
  const std::string log = core.text();
  EXPECT_NE(log.find("udp association for 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("outbound/direct[direct]: outbound packet connection to 127.0.0.1:{}", echoPort)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("outbound/vless[proxy]: outbound packet connection to echo.velmora.test:{}", echoPort)), std::string::npos) << log;
}

// A SOCKS5 UDP association made by hand: its control connection and the relay's address.
struct UdpAssociation {
  int control = -1;
  sockaddr_in relay{};
  ~UdpAssociation() {
    if (control >= 0) ::close(control);
  }
};
void associate(int port, UdpAssociation& a) {
  a.control = connectTo(port);
  sendAll(a.control, std::string("\x05\x01\x00", 3));
  ASSERT_EQ(readExactly(a.control, 2), std::string("\x05\x00", 2));
  sendAll(a.control, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  const std::string reply = readExactly(a.control, 10);
  ASSERT_EQ(reply.substr(0, 4), std::string("\x05\x00\x00\x01", 4));
  a.relay.sin_family = AF_INET;
  std::memcpy(&a.relay.sin_addr, reply.data() + 4, 4);
  std::memcpy(&a.relay.sin_port, reply.data() + 8, 2);
}
// A UDP socket whose reads wait at most half a second.
int udpSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{0, 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}
// Sends `payload` from `fd` over the association to 127.0.0.1:`port` with FRAG = `fragment`;
// the answer's payload, or nothing when none came.
std::string exchangeVia(const UdpAssociation& a, int fd, uint8_t fragment, int port, const std::string& payload) {
  std::string datagram("\x00\x00", 2);
  datagram += static_cast<char>(fragment);
  datagram += std::string("\x01\x7f\x00\x00\x01", 5);
  datagram += static_cast<char>(port >> 8);
  datagram += static_cast<char>(port & 0xff);
  datagram += payload;
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&a.relay), sizeof a.relay);
  char buf[2048];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 10 ? std::string(buf + 10, static_cast<size_t>(n) - 10) : std::string();
}

// What a client we did not write may also send over an association: a fragment (never carried),
// and datagrams from another port of the client's address than its first (not the client's).
TEST_F(CoreIntegration, Socks5UdpDropsFragmentsAndOtherPorts) {
  UdpEcho echo;
  Core core = startCore(connectConfig(), "socksudp-hostile");
  UdpAssociation a;
  ASSERT_NO_FATAL_FAILURE(associate(core.port, a));
  // To the echo at 127.0.0.1 (private, so direct).
  const int first = udpSocket(), other = udpSocket();
  EXPECT_EQ(exchangeVia(a, first, 0, echo.port(), "first"), "echo:first") << core.text();
  EXPECT_EQ(exchangeVia(a, first, 1, echo.port(), "a fragment"), "");
  EXPECT_EQ(exchangeVia(a, other, 0, echo.port(), "another port"), "");
  EXPECT_EQ(exchangeVia(a, first, 0, echo.port(), "again"), "echo:again") << core.text();
  EXPECT_EQ(echo.received(), (std::vector<std::string>{"first", "again"}));
  ::close(first);
  ::close(other);
}

// A DNS server that answers each A query twice: first under another id with a forged address,
// as one who cannot see the query would, then as itself, with 192.0.2.9.
class RacedDns {
 public:
  RacedDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    port_ = bindAnyLoopbackPort(fd_);
    thread_ = std::thread([this] {
      unsigned char q[512];
      for (;;) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n <= 12) return;
        // The question as asked (the query carries nothing after it), then one A record.
        auto answer = [&](uint16_t id, const char* address) {
          std::string r(reinterpret_cast<char*>(q), static_cast<size_t>(n));
          r[0] = static_cast<char>(id >> 8);
          r[1] = static_cast<char>(id);
          r[2] = '\x81';
          r[3] = '\x80';
          r.replace(6, 6, std::string("\x00\x01\x00\x00\x00\x00", 6));
          r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
          in_addr ip{};
          inet_pton(AF_INET, address, &ip);
          r.append(reinterpret_cast<const char*>(&ip), 4);
          ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        };
        const uint16_t id = static_cast<uint16_t>(q[0] << 8 | q[1]);
        answer(id ^ 0x8000, "203.0.113.66");
        answer(id, "192.0.2.9");
      }
    });
  }
  ~RacedDns() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A query over SOCKS5 UDP meets hijack-dns and is answered by the core's DNS module from its
// server, which is raced by a forged answer to the same question under another id: the
// forgery is passed over.
TEST_F(CoreIntegration, DnsOverSocks5UdpPassesOverAnAnswerUnderAnotherId) {
  RacedDns dns;
  json config = connectConfig();
  config["dns"]["servers"] = json::array({json{{"type", "udp"}, {"tag", "local"}, {"server", "127.0.0.1"}, {"server_port", dns.port()}}});
  Core core = startCore(config, "dns-raced");
  UdpAssociation a;
  ASSERT_NO_FATAL_FAILURE(associate(core.port, a));
  const std::string query = std::string("\x42\x42\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + "\x07raced-a\x07velmora\x04test" +
                            std::string("\x00\x00\x01\x00\x01", 5);
  const int fd = udpSocket();
  // To 127.0.0.1:53, where nothing answers: only the DNS module can.
  std::string reply;
  for (int i = 0; i < 6 && reply.empty(); ++i) reply = exchangeVia(a, fd, 0, 53, query);
  ::close(fd);
  ASSERT_GE(reply.size(), 4u) << core.text();
  EXPECT_EQ(reply.substr(0, 2), "\x42\x42");
  char shown[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, reply.data() + reply.size() - 4, shown, sizeof shown);
  EXPECT_STREQ(shown, "192.0.2.9") << core.text();
  EXPECT_NE(core.text().find("dns: lookup succeed for raced-a.velmora.test: 192.0.2.9"), std::string::npos) << core.text();
}

// Go's crypto/tls (v2ray's TLS inbound, the Reality front) writes full-size records once a
// connection carries bulk: a download through each TLS client of the core arrives whole.
TEST_F(CoreIntegration, BulkDownloadThroughEachTlsClientArrivesWhole) {
  json utls = uTlsOutbound();
  json reality = realityOutbound();
  const size_t size = 3u << 20;
  const std::string want = bulkBody(size);
  for (const auto& [name, outbound] : {std::pair{"openssl", vlessOutbound()}, std::pair{"utls", utls}, std::pair{"reality", reality}}) {
    SCOPED_TRACE(name);
    json config = connectConfig(json::array({json{{"domain_suffix", json::array({"velmora.test"})}, {"outbound", "proxy"}}}));
    config["outbounds"][0] = outbound;
    Core core = startCore(config, std::string("bulk-") + name);
    auto [fd, code] = socksConnect(core.port, webName(), web_->port());
    ASSERT_EQ(code, 0) << core.text();
    sendAll(fd, fmt::format("GET /bytes/{} HTTP/1.1\r\nHost: {}\r\n\r\n", size, webName()));
    const std::string answer = readToEnd(fd);
    ::close(fd);
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << answer.substr(0, 200) << core.text();
    EXPECT_EQ(answer.size() - body - 4, size) << core.text();
    EXPECT_TRUE(answer.compare(body + 4, std::string::npos, want) == 0);
  }
}

TEST_F(CoreIntegration, HttpForwardThroughTheLine) {
  Core core = startCore(connectConfig(), "forward");
  int fd = connectTo(core.port);
  sendAll(fd, fmt::format("GET http://{}:{}/path?q=1 HTTP/1.1\r\nHost: {}\r\nProxy-Connection: keep-alive\r\n"
                          "Proxy-Authorization: Basic eDp5\r\nX-Kept: yes\r\n\r\n",
                          webName(), web_->port(), webName()));
  std::string answer = readToEnd(fd);
  ::close(fd);
  ASSERT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("ECHO\nGET /path?q=1 HTTP/1.1\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find(fmt::format("Host: {}:{}\r\n", webName(), web_->port())), std::string::npos) << answer;
  EXPECT_NE(answer.find("X-Kept: yes"), std::string::npos);
  EXPECT_EQ(answer.find("Proxy-Connection"), std::string::npos);
  EXPECT_EQ(answer.find("Proxy-Authorization"), std::string::npos);
}

TEST_F(CoreIntegration, HttpConnectThroughTheLine) {
  Core core = startCore(connectConfig(), "connect");
  int fd = connectTo(core.port);
  sendAll(fd, fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n\r\n", webName(), web_->port(), webName(), web_->port()));
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  ASSERT_EQ(readExactly(fd, ok.size()), ok);
  sendAll(fd, "GET /tunnel HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = readToEnd(fd);
  ::close(fd);
  EXPECT_NE(answer.find("ECHO\nGET /tunnel HTTP/1.1"), std::string::npos) << answer;
}

TEST_F(CoreIntegration, NodeTestShapeUsesTheFirstOutbound) {
  json config = {{"inbounds", json::array({json{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
                 {"outbounds", json::array({vlessOutbound()})}};
  Core core = startCore(config, "node");
  auto [fd, code] = socksConnect(core.port, webName(), web_->port());
  ASSERT_EQ(code, 0) << core.text();
  sendAll(fd, "GET /node HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readToEnd(fd).find("ECHO\nGET /node"), std::string::npos);
  ::close(fd);
  EXPECT_NE(core.text().find("outbound/vless[proxy]: outbound connection to " + webName()), std::string::npos) << core.text();
}

TEST_F(CoreIntegration, PrivateAddressGoesDirectAfterSniffing) {
  json config = connectConfig();
  config["log"]["level"] = "debug";
  Core core = startCore(config, "direct");
  // An address destination with a sniff rule: the success reply comes before any byte is sent.
  auto [fd, code] = socksConnect(core.port, "127.0.0.1", web_->port(), true);
  ASSERT_EQ(code, 0);
  const std::string request = "GET /direct HTTP/1.1\r\nHost: plain.example\r\n\r\n";
  sendAll(fd, request);
  EXPECT_NE(readToEnd(fd).find("ECHO\nGET /direct"), std::string::npos);
  ::close(fd);
  const std::string dst = fmt::format("127.0.0.1:{}", web_->port());
  auto lines = connectionLines(core.text(), "inbound connection to " + dst);
  std::erase_if(lines, [](const std::string& l) { return l.find(" DEBUG ") != std::string::npos; });
  ASSERT_GE(lines.size(), 3u) << core.text();
  EXPECT_NE(lines[2].find("outbound/direct[direct]: outbound connection to " + dst), std::string::npos) << lines[2];
  // The bytes sniffing read first count as sent: the closing line does not say 0 up.
  const std::string closing = fmt::format("connection to {} closed: {} bytes up", dst, request.size());
  for (int i = 0; i < 100 && core.text().find(closing) == std::string::npos; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(core.text().find(closing), std::string::npos) << core.text();
}

TEST_F(CoreIntegration, SniffedNameDecidesForAnAddress) {
  json rules = json::array({json{{"domain_suffix", json::array({"blocked.example"})}, {"outbound", "block"}}});
  Core core = startCore(connectConfig(rules), "sniffblock");
  auto [fd, code] = socksConnect(core.port, "127.0.0.1", web_->port(), true);
  ASSERT_EQ(code, 0);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: www.blocked.example\r\n\r\n");
  EXPECT_TRUE(closesEmpty(fd));
  ::close(fd);
  EXPECT_NE(core.text().find(fmt::format("outbound/block[block]: blocked connection to 127.0.0.1:{}", web_->port())), std::string::npos)
      << core.text();
}

TEST_F(CoreIntegration, BlockRuleRefusesByName) {
  json rules = json::array({json{{"domain", json::array({"ads.velmora.test"})}, {"outbound", "block"}}});
  Core core = startCore(connectConfig(rules), "block");
  auto [fd, code] = socksConnect(core.port, "ads.velmora.test", 80);
  EXPECT_EQ(code, 2);  // connection not allowed by ruleset
  ::close(fd);
  int h = connectTo(core.port);
  sendAll(h, "GET http://ads.velmora.test/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(readToEnd(h).substr(0, 12), "HTTP/1.1 403");
  ::close(h);
}

TEST_F(CoreIntegration, ResolveRuleLooksUpAndAddressRulesSeeIt) {
  json rules = json::array({json{{"action", "resolve"}, {"server", "local"}, {"strategy", "ipv4_only"}},
                            json{{"ip_cidr", json::array({"127.0.0.0/8"})}, {"outbound", "direct"}}});
  Core core = startCore(connectConfig(rules), "resolve");
  auto [fd, code] = socksConnect(core.port, "localhost", web_->port());
  ASSERT_EQ(code, 0);
  sendAll(fd, "GET /resolved HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(readToEnd(fd).find("ECHO\nGET /resolved"), std::string::npos);
  ::close(fd);
  auto lines = connectionLines(core.text(), "inbound connection to localhost:");
  std::string joined;
  for (const auto& l : lines) joined += l + "\n";
  EXPECT_NE(joined.find("dns: lookup succeed for localhost: 127.0.0.1"), std::string::npos) << joined;
  EXPECT_NE(joined.find("outbound/direct[direct]: outbound connection to localhost:"), std::string::npos) << joined;
}

TEST_F(CoreIntegration, WrongIdEndsOnlyThatConnection) {
  json config = connectConfig();
  config["outbounds"][0] = vlessOutbound("00000000-0000-4000-8000-000000000000");
  Core core = startCore(config, "wrongid");
  auto [fd, code] = socksConnect(core.port, webName(), web_->port());
  ASSERT_EQ(code, 0);  // the line only says no by closing
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(closesEmpty(fd));
  ::close(fd);
  for (int i = 0; i < 100 && core.text().find("ERROR") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(core.text().find(fmt::format("connection: open connection to {}:{} using outbound/vless[proxy]: ", webName(), web_->port())),
            std::string::npos)
      << core.text();
}

TEST_F(CoreIntegration, ServerDownGivesAFailureReply) {
  json config = connectConfig();
  const RefusingPort down;
  config["outbounds"][0] = vlessOutbound(kUuid, down.port());
  Core core = startCore(config, "down");
  auto [fd, code] = socksConnect(core.port, webName(), web_->port());
  EXPECT_EQ(code, 5);  // connection refused
  ::close(fd);
  int h = connectTo(core.port);
  sendAll(h, fmt::format("CONNECT {}:443 HTTP/1.1\r\n\r\n", webName()));
  EXPECT_EQ(readToEnd(h).substr(0, 12), "HTTP/1.1 502");
  ::close(h);
  EXPECT_NE(core.text().find(fmt::format("ERROR [")), std::string::npos);
  EXPECT_NE(core.text().find(fmt::format("connection: open connection to {}:{} using outbound/vless[proxy]: dial tcp 127.0.0.1:", webName(),
                                         web_->port())),
            std::string::npos)
      << core.text();
}

TEST_F(CoreIntegration, BadInputEndsOnlyThatConnection) {
  Core core = startCore(connectConfig(), "bad");
  struct {
    const char* name;
    std::string bytes;
    std::string reply;  // what the core answers before closing
  } cases[] = {
      {"unknown first byte", std::string("\x16\x03\x01\x00\x05hello", 10), ""},
      {"socks4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), ""},
      {"no acceptable method", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
      {"bad address type", std::string("\x05\x01\x00\x05\x01\x00\x09\x00\x00\x00\x00\x00\x50", 13), std::string("\x05\x00\x05\x08", 4)},
      {"bind command", std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13), std::string("\x05\x00\x05\x07", 4)},
      {"malformed http", "GET http://a/ HTTP/9\r\n\r\n", "HTTP/1.1 400"},
      {"origin-form http", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400"},
      {"oversized head", "GET http://a/ HTTP/1.1\r\nX: " + std::string(20000, 'a'), "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    int fd = connectTo(core.port);
    sendAll(fd, c.bytes);
    std::string got = readToEnd(fd);
    ::close(fd);
    EXPECT_EQ(got.substr(0, c.reply.size()), c.reply) << c.name;
    if (c.reply.size() == 4 && c.reply[0] == '\x05') EXPECT_EQ(got.size(), 12u) << c.name;  // 05 00 + one full reply
  }
  // a truncated handshake is cut off by the time limit, not kept forever; others meanwhile work
  int stalled = connectTo(core.port);
  sendAll(stalled, std::string("\x05\x01", 2));
  auto [fd, code] = socksConnect(core.port, "127.0.0.1", web_->port(), true);
  EXPECT_EQ(code, 0);
  sendAll(fd, "GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readToEnd(fd).find("ECHO\nGET /still"), std::string::npos);
  ::close(fd);
  ::close(stalled);
  EXPECT_EQ(::kill(core.pid, 0), 0) << "the core must still run";
}

TEST_F(CoreIntegration, HandshakeTimeLimit) {
  Core core = startCore(connectConfig(), "stall");
  int fd = connectTo(core.port);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sendAll(fd, std::string("\x05\x01", 2));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readToEnd(fd), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_LT(waited, 15s);
  ::close(fd);
  // The line may be written just after the connection is closed; give a loaded machine a moment.
  for (int i = 0; i < 50 && core.text().find("handshake: i/o timeout") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(core.text().find("handshake: i/o timeout"), std::string::npos) << core.text();
}

TEST_F(CoreIntegration, StopsCleanlyAndRebindsAtOnce) {
  json config = connectConfig();
  Core first = startCore(config, "first");
  ASSERT_NE(first.port, 0);
  // The second core is told the port the first one took.
  const int port = first.port;
  config["inbounds"][0]["listen_port"] = port;
  // Leave a connection behind in TIME_WAIT on the listening port.
  auto [fd, code] = socksConnect(port, "127.0.0.1", web_->port(), true);
  ASSERT_EQ(code, 0);
  sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  readToEnd(fd);
  ::close(fd);
  // Windows has no SIGTERM: there Ctrl+C stops a program, which Wine delivers for SIGINT.
  EXPECT_EQ(stopProcess(first.pid, windowsCore() ? SIGINT : SIGTERM), 0);
  cores_.front().pid = -1;
  Core second = startCore(config, "second");
  EXPECT_EQ(second.port, port) << second.text();
  EXPECT_EQ(stopProcess(second.pid, SIGINT), 0);
  cores_.back().pid = -1;
}

// An echo server in its own process (so its descriptors are not the core's), on a free port.
class EchoProcess {
 public:
  explicit EchoProcess(const fs::path& dir) {
    const std::string script = (dir / "echo.py").string();
    const std::string out = (dir / "echo.out").string();
    std::ofstream(script) << R"(import asyncio, sys
async def echo(r, w):
    try:
        while data := await r.read(65536):
            w.write(data)
            await w.drain()
    except ConnectionError:
        pass
    w.close()
async def main():
    srv = await asyncio.start_server(echo, '127.0.0.1', 0, backlog=1024)
    print(srv.sockets[0].getsockname()[1], flush=True)
    await srv.serve_forever()
asyncio.run(main())
)";
    pid_ = spawn({"python3", script}, out, 4096);
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::this_thread::sleep_for(25ms);
      const std::string text = readFile(out);
      if (!text.empty() && text.back() == '\n') port_ = std::stoi(text);
    }
  }
  ~EchoProcess() { stopProcess(pid_); }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The client side of many tunnels needs more descriptors than a desktop's default gives.
void allowManyFiles() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

json directOnly() {
  return {{"log", {{"level", "info"}}},
          {"inbounds", json::array({json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}})},
          {"outbounds", json::array({json{{"type", "direct"}, {"tag", "direct"}}})}};
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each tunnel is two sockets in the core and nothing more while idle, so 400 of them fit in a
// desktop's 1024 descriptors, all open at once, each carrying its own bytes both ways.
TEST_F(CoreIntegration, FourHundredTunnelsAtADesktopFileLimit) {
  allowManyFiles();
  EchoProcess echo(dir_);
  ASSERT_NE(echo.port(), 0);
  Core core = startCore(directOnly(), "many", 1024);
  std::vector<int> fds;
  for (int i = 0; i < 400; ++i) {
    auto [fd, code] = socksConnect(core.port, "127.0.0.1", echo.port(), true);
    ASSERT_EQ(code, 0) << "tunnel " << i << "\n" << core.text();
    fds.push_back(fd);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    const std::string line = fmt::format("tunnel {} of 400\n", i);
    sendAll(fds[i], line);
    ASSERT_EQ(readExactly(fds[i], line.size()), line) << "tunnel " << i << "\n" << core.text();
  }
  // Two sockets a tunnel, and only a few spare pipes besides.
  if (windowsCore()) {
    std::printf("[   NOTE   ] descriptors not counted: under Wine they are Wine's, not the program's handles\n");
  } else {
    size_t open = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", core.pid))) ++open;
    EXPECT_LE(open, 2u * 400 + 32);
  }
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(core.text().find("ERROR"), std::string::npos) << core.text();
}

// Near the limit a new connection is refused — closed before any reply, never answered with
// success and then dropped — the cause is logged once, the tunnels already open keep working,
// and new ones are served again once some end.
TEST_F(CoreIntegration, PastTheFileLimitNewConnectionsAreRefusedCleanly) {
  allowManyFiles();
  EchoProcess echo(dir_);
  ASSERT_NE(echo.port(), 0);
  Core core = startCore(directOnly(), "overload", 256);
  std::vector<int> open;
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto [fd, code] = socksConnect(core.port, "127.0.0.1", echo.port(), true);
    if (code != 0) {
      EXPECT_EQ(code, -1) << "refused with a reply after all (" << i << ")";
      ++refused;
      if (fd >= 0) ::close(fd);
      continue;
    }
    const std::string line = fmt::format("tunnel {}\n", i);
    sendAll(fd, line);
    ASSERT_EQ(readExactly(fd, line.size()), line) << "a tunnel answered with success must work (" << i << ")\n" << core.text();
    open.push_back(fd);
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(open.size(), 100u);
  EXPECT_EQ(::kill(core.pid, 0), 0) << "the core must still run";
  for (int fd : open) {
    sendAll(fd, "still\n");
    EXPECT_EQ(readExactly(fd, 6), "still\n");
  }
  for (int fd : open) ::close(fd);
  // Served again once descriptors are free.
  std::pair<int, int> again{-1, -1};
  for (int i = 0; i < 100 && again.second != 0; ++i) {
    if (again.first >= 0) ::close(again.first);
    std::this_thread::sleep_for(20ms);
    again = socksConnect(core.port, "127.0.0.1", echo.port(), true);
  }
  ASSERT_EQ(again.second, 0) << core.text();
  sendAll(again.first, "again\n");
  EXPECT_EQ(readExactly(again.first, 6), "again\n");
  ::close(again.first);
  const std::string log = core.text();
  EXPECT_NE(log.find(" of 256 open files in use: closing new connections until some end"), std::string::npos) << log;
  EXPECT_EQ(log.find("Bad file descriptor"), std::string::npos) << log;
  // One line per shortage, not one per refused connection.
  EXPECT_EQ(countOf(log, "closing new connections until some end"), 1u) << log;
  EXPECT_NE(log.find("accepting connections again after closing "), std::string::npos) << log;
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int exit;
  std::string stderrStart;
};

TEST_F(CoreIntegration, CommandLine) {
  json tun = connectConfig();
  // Refused for its stack, so that no interface is ever made in this namespace.
  tun["inbounds"].push_back(json{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "VelmoraNewTun"}, {"address", "172.29.0.1/30"}, {"stack", "gvisor"}});
  json systemTun = connectConfig();
  systemTun["inbounds"].push_back(json{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "VelmoraNewTun"}, {"address", "172.29.0.1/30"}, {"stack", "system"}});
  const std::string ok = (dir_ / "ok.json").string();
  const std::string bad = (dir_ / "tun.json").string();
  const std::string tunOk = (dir_ / "tun-system.json").string();
  std::ofstream(ok) << connectConfig().dump();
  std::ofstream(bad) << tun.dump();
  std::ofstream(tunOk) << systemTun.dump();
  // Checking makes no interface: a well-formed TUN inbound passes on Linux; Windows has no
  // TUN driver yet and says so in one line.
  const CliCase tunCase = windowsCore()
      ? CliCase{"tun on windows", {"check", "-c", tunOk}, 1, "FATAL[0000] decode config at " + tunOk + ": inbounds[2]: the Windows TUN driver is not built yet\n"}
      : CliCase{"tun on linux", {"check", "-c", tunOk}, 0, ""};
  const CliCase cases[] = {
      {"valid", {"check", "-c", ok}, 0, ""},
      tunCase,
      {"tun", {"check", "-c", bad}, 1, "FATAL[0000] decode config at " + bad + ": inbounds[2].stack: stack \"gvisor\" is not supported by this core\n"},
      {"missing file", {"check", "-c", "/nonexistent.json"}, 1, "FATAL[0000] read config at /nonexistent.json: No such file or directory\n"},
      {"run refuses too", {"run", "-c", bad}, 1, "FATAL[0000] decode config at " + bad},
      {"usage", {"start"}, 1, "FATAL[0000] usage"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = coreCommand();
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string out = (dir_ / "cli.out").string();
    pid_t pid = spawn(args, out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), c.exit) << c.name;
    const std::string text = readFile(out);
    EXPECT_EQ(text.substr(0, c.stderrStart.size()), c.stderrStart) << c.name;
    if (c.exit == 0) EXPECT_EQ(text, "") << c.name;
  }
  const std::string out = (dir_ / "version.out").string();
  std::vector<std::string> args = coreCommand();
  args.push_back("version");
  pid_t pid = spawn(args, out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(out).rfind("velmora-new-core version ", 0), 0u);
}

}  // namespace
