// Connectivity diagnosis and line probe: the rows each probe stage and check outcome gives,
// the building blocks' edge cases, and the TLS probe against OpenSSL's own server on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

#include "app/connectivity.hpp"
#include "fake_provider.hpp"
#include "legacy/system_proxy.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_key.hpp"
#include "platform/fake/fake_net_counters.hpp"
#include "platform/fake/fake_shell.hpp"
#include "util/files.hpp"
#include "tests/support/loopback.hpp"

using namespace vlm;
using vlm::testing::TempDir;

namespace {

// A loopback listener on IPv4 or IPv6; what each accepted connection meets is `serve`'s.
class Listener {
 public:
  using Serve = std::function<void(int fd)>;
  // Port 0 lets the kernel choose a free port, read back with getsockname. The socket is listening
  // before the constructor returns, so a test can dial at once. Close-on-exec keeps it out of the
  // openssl process that SServer starts, which would otherwise hold the port open.
  explicit Listener(Serve serve, bool v6 = false) : serve_(std::move(serve)) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ::listen(fd_, 16);
    if (!serve_) return;  // backlog only: connections complete and nothing ever answers
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // Each connection holds its own copy: it may outlive the listener.
        std::thread([serve = serve_, c] {
          // serve only borrows the descriptor, which is closed as soon as it returns: an empty
          // function is thus a peer that accepts and hangs up.
          serve(c);
          ::close(c);
        }).detach();
      }
    });
  }
  // On Linux shutdown wakes a thread blocked in accept, which close alone does not, so it comes
  // first; accept4 then fails, the loop returns and the join can end.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }

 private:
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};


// Copies both ways until either side ends; `first` is already read from `a`.
void relay(int a, int b, const std::string& first) {
  // `first` goes out before the loop, so the far side sees the stream from its beginning.
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the whole test program.
  if (!first.empty() && ::send(b, first.data(), first.size(), MSG_NOSIGNAL) < 0) return;
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error goes through recv as well, which hands over any data left before it
      // reports the end and stops the loop.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) < 0) return;
    }
  }
}

// The listener is closed again on return, so nothing listens on the port, but nothing reserves it
// either: another process may take it before it is used. SServer therefore tries up to five.
int freePort() {
  Listener l(nullptr);
  return l.port();
}

// OpenSSL's own TLS server on a loopback port.
class SServer {
 public:
  SServer() {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout '" +
                      dir_ / "key.pem" + "' -out '" + dir_ / "cert.pem" + "' -subj /CN=line.test 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = freePort();
      pid_t pid = ::fork();
      if (pid == 0) {
        // In the child, input and output go to /dev/null so that the server neither reads the
        // terminal nor writes into the test's output. _exit is reached only if exec fails, and
        // skips the parent's exit handlers.
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::string accept = "127.0.0.1:" + std::to_string(port_);
        ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", (dir_ / "cert.pem").c_str(), "-key",
                 (dir_ / "key.pem").c_str(), "-quiet", "-naccept", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Up to 200 dials 20 ms apart, about 4 s per attempt. Only a dial that succeeds sets pid_,
      // which ends both loops; a child that has already exited, as when its port was taken, breaks
      // off the wait so that the next attempt can choose another port.
      for (int i = 0; i < 200; ++i) {
        int fd = loopback::dial(port_);
        if (fd >= 0) {
          ::close(fd);
          pid_ = pid;
          break;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (pid_ < 0) std::abort();
  }
  ~SServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// In front of a TLS server: a ClientHello naming `blocked` is cut off, anything else passes.
// This is what a network that filters one server name does.
Listener::Serve sniFilter(int backend, std::string blocked) {
  // The ClientHello carries the server name in clear text, so a plain search of the bytes finds
  // it. The filter judges by the first read alone, up to 4096 bytes, and passes those bytes on
  // through relay, or the backend would miss the start of the handshake.
  return [backend, blocked](int c) {
    std::string hello(4096, '\0');
    ssize_t n = ::recv(c, hello.data(), hello.size(), 0);
    if (n <= 0) return;
    hello.resize(size_t(n));
    // Returning closes the connection without an answer, which the client meets as a broken
    // handshake.
    if (hello.find(blocked) != std::string::npos) return;
    int b = loopback::dial(backend);
    if (b < 0) return;
    relay(c, b, hello);
    ::close(b);
  };
}

// A minimal HTTP proxy: every CONNECT goes to `backend` whatever it names.
Listener::Serve connectProxy(int backend) {
  return [backend](int c) {
    // Read one byte at a time so as to stop exactly at the blank line: anything after it belongs
    // to the tunnel and is left for relay. The head is limited to 8192 bytes.
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && ::recv(c, &ch, 1, 0) == 1) head += ch;
    if (!head.starts_with("CONNECT ")) return;
    int b = loopback::dial(backend);
    if (b < 0) return;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    relay(c, b, "");
    ::close(b);
  };
}

void writeConfig(const std::string& path, const json& outbounds) {
  // A failed ASSERT returns from this helper only; the test that called it goes on.
  ASSERT_TRUE(files::writeAtomic(path, json{{"outbounds", outbounds}}.dump(), 0600));
}

json proxyOutbound(const std::string& type, const std::string& server, int port, const std::string& sni) {
  return json{{"type", type}, {"tag", "proxy"}, {"server", server}, {"server_port", port}, {"tls", {{"server_name", sni}}}};
}

class FixedRandom final : public platform::Random {
 public:
  // Counts up from 0xa0, so six bytes print as a0a1a2a3a4a5, the name the random SNI test expects.
  void fill(std::span<uint8_t> out) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(0xa0 + i);
  }
};

}  // namespace

TEST(ConnectivityBlocks, RecentCoreError) {
  TempDir dir;
  const std::string path = dir / "core.log";
  // 13 characters plus 287 make 300; the result keeps the first 220 and adds three dots, while the
  // case of exactly 220 (6 + 214) comes back whole.
  const std::string long300 = "ERROR failed " + std::string(287, 'x');
  struct Case {
    const char* name;
    std::string log;
    std::string want;
  };
  // Lines are taken from the end, so a newer ERROR beats an older FATAL, and spaces around the
  // line are trimmed. The level word alone does not decide: `WARN slow` is passed over, but a WARN
  // about an address in use counts. In the window case the 13 bytes of the first line lie before
  // the last 20,000.
  const Case cases[] = {
      {"newest match wins whatever the word", "FATAL panic: old\nINFO fine\n  ERROR dial failed  \n\n   \n", "ERROR dial failed"},
      {"case and the other words", "INFO x\nWARN listen tcp: BIND: Address Already In Use\nINFO y\n",
       "WARN listen tcp: BIND: Address Already In Use"},
      {"nothing serious", "INFO started\nWARN slow\n", ""},
      {"long line cut", "INFO x\n" + long300 + "\n", long300.substr(0, 220) + "..."},
      {"exactly 220 kept whole", std::string("failed") + std::string(214, 'y'), std::string("failed") + std::string(214, 'y')},
      // Only the last 20,000 bytes are searched.
      {"outside the window", "panic: early\n" + std::string(20000, 'z'), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::writeAtomic(path, c.log, 0600));
    EXPECT_EQ(recentSingboxError(path), c.want) << c.name;
  }
  EXPECT_EQ(recentSingboxError(dir / "missing.log"), "");
}

TEST(ConnectivityBlocks, TunInterfaceUp) {
  platform::FakeNetCounters nics;
  auto row = [](std::string name, bool up) {
    platform::InterfaceCounters c;
    c.name = std::move(name);
    c.up = up;
    return c;
  };
  struct Case {
    const char* name;
    std::vector<platform::InterfaceCounters> rows;
    bool up;
  };
  // The adapter's name may differ in case or be longer than the wanted one, as VelmoraTun0 is. The
  // first adapter that matches settles it: with VelmoraTun-old down, the VelmoraTun after it does
  // not count, though it is up.
  const Case cases[] = {
      {"exact", {row("lo", true), row("VelmoraTun", true)}, true},
      {"other case", {row("velmoratun", true)}, true},
      {"longer name", {row("VelmoraTun0", true)}, true},
      {"down", {row("VelmoraTun", false)}, false},
      {"first match decides", {row("VelmoraTun-old", false), row("VelmoraTun", true)}, false},
      {"none", {row("eth0", true)}, false},
  };
  for (const auto& c : cases) {
    nics.set(c.rows);
    EXPECT_EQ(tunInterfaceUp(nics, "VelmoraTun"), c.up) << c.name;
  }
  nics.failWith("no table");
  EXPECT_FALSE(tunInterfaceUp(nics, "VelmoraTun"));
}

TEST(ConnectivityBlocks, SystemProxyReading) {
  auto key = std::make_shared<platform::FakeKey>();
  platform::FakeNetCounters nics;
  SystemProxy proxy([&](const std::string&) -> Result<std::unique_ptr<platform::SettingsKey>> { return platform::openShared(key); },
                    "fake", nics);
  auto r = readWinINETProxy(proxy);
  EXPECT_FALSE(r) << "no enable value is an unreadable setting";
  key->values["ProxyEnable"] = uint64_t(1);
  key->values["ProxyServer"] = std::string("10.1.1.1:3128");
  r = readWinINETProxy(proxy);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->server, "10.1.1.1:3128");
  key->failures["read:ProxyEnable"] = "denied";
  EXPECT_FALSE(readWinINETProxy(proxy));
}

TEST(ConnectivityBlocks, ProxyEndpointFromConfig) {
  TempDir dir;
  const std::string path = dir / "config.json";
  EXPECT_TRUE(currentProxyEndpoint(path).error().text.starts_with("读不到运行配置："));
  ASSERT_TRUE(files::writeAtomic(path, "{not json", 0600));
  EXPECT_TRUE(currentProxyEndpoint(path).error().text.starts_with("运行配置解析失败："));
  // The direct outbound has a server but is no proxy, and the proxy has a blank one, so neither
  // counts.
  writeConfig(path, json::array({json{{"type", "direct"}, {"tag", "direct"}, {"server", "a.test"}},
                                 proxyOutbound("vless", "  ", 1, "blank.test")}));
  EXPECT_EQ(currentProxyEndpoint(path).error().text, "运行配置里没有代理出站");
  // A server of blanks is passed over and the next outbound taken, yet a real server keeps its
  // leading space. The port changes from a number to text.
  writeConfig(path, json::array({proxyOutbound("vless", " ", 1, "blank.test"), proxyOutbound("vless", " b.test", 443, "sni.test")}));
  auto e = currentProxyEndpoint(path);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->server, " b.test") << "kept as written";
  EXPECT_EQ(e->port, "443");
  EXPECT_EQ(e->sni, "sni.test");
  EXPECT_EQ(e->type, "vless");
}

TEST(ConnectivityBlocks, RandomSNI) {
  FixedRandom fixed;
  EXPECT_EQ(randomSNI(fixed), "a0a1a2a3a4a5.com");
  auto a = randomSNI(platform::systemRandom()), b = randomSNI(platform::systemRandom());
  // Six bytes give 12 hex digits and `.com` adds 4, so 16 in all, with the dot at index 12 as the
  // first character that is not a hex digit.
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), 12u);
}

// Against OpenSSL's own server: a handshake with or without a name completes; a peer that
// is not TLS, one that closes, and one that never answers each fail, the last within its limit.
TEST(TlsHandshakeProbe, AgainstOpenSSLServer) {
  SServer server;
  // The server's certificate is self-signed and names line.test, and still these pass, even with
  // an address as the name: the probe asks whether a handshake completes, not who answers.
  EXPECT_TRUE(tlsHandshakeProbe("127.0.0.1", server.portText(), "line.test", std::chrono::seconds(5)));
  EXPECT_TRUE(tlsHandshakeProbe("localhost", server.portText(), "", std::chrono::seconds(5)));
  EXPECT_TRUE(tlsHandshakeProbe("127.0.0.1", server.portText(), "127.0.0.1", std::chrono::seconds(5)));

  Listener closes([](int) {});
  auto r = tlsHandshakeProbe("127.0.0.1", closes.portText(), "line.test", std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("tls handshake"), std::string::npos) << r.error().text;

  Listener http([](int c) {
    // The hello is read before the answer is sent, since closing a socket with unread data may
    // reset the connection and lose the reply.
    char buf[512];
    (void)::recv(c, buf, sizeof buf, 0);
    std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  EXPECT_FALSE(tlsHandshakeProbe("127.0.0.1", http.portText(), "line.test", std::chrono::seconds(5)));

  Listener silent(nullptr);
  auto started = std::chrono::steady_clock::now();
  // The connection itself succeeds from the backlog, so the 400 ms run out during the handshake
  // and the error names it.
  r = tlsHandshakeProbe("127.0.0.1", silent.portText(), "line.test", std::chrono::milliseconds(400));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "tls handshake: timed out");
  EXPECT_LT(took, std::chrono::seconds(3)) << "one deadline over the whole handshake";

  // A peer that keeps dripping a record never lets a single read wait long: only a deadline
  // over the whole handshake ends it.
  Listener drip([](int c) {
    char hello[512];
    (void)::recv(c, hello, sizeof hello, 0);
    const unsigned char header[] = {0x16, 0x03, 0x03, 0x03, 0xe8};
    if (::send(c, header, sizeof header, MSG_NOSIGNAL) < 0) return;
    // 60 bytes sent 100 ms apart last about 6 s, longer than the 3 s allowed below: with a limit
    // on single reads only, none would fire and the check on the time taken would fail.
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (::send(c, "\0", 1, MSG_NOSIGNAL) < 0) return;
    }
  });
  started = std::chrono::steady_clock::now();
  r = tlsHandshakeProbe("127.0.0.1", drip.portText(), "line.test", std::chrono::milliseconds(400));
  took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "tls handshake: timed out");
  EXPECT_LT(took, std::chrono::seconds(3));

  EXPECT_FALSE(tlsHandshakeProbe("127.0.0.1", std::to_string(freePort()), "line.test", std::chrono::seconds(2)));
}

// Every stage of the line probe against loopback fixtures.
TEST(LineProbeTest, Stages) {
  TempDir dir;
  vlm::testing::FakeProvider site;
  site.answer("check.velmora.test", "GET", "/generate_204", 204, "");
  site.answer("check.velmora.test", "GET", "/missing_204", 404, "");
  SServer line;
  // The line's own name is cut off here while the random name of the second handshake passes to
  // the real server; that difference is what separates stage sni from tls.
  Listener filtered(sniFilter(line.port(), "line.velmora.test"));
  Listener notTLS([](int) {});
  Listener proxyUp(connectProxy(site.port()));
  Listener v6([](int) {}, true);
  const int closed = freePort();

  struct Case {
    const char* name;
    bool running;
    json outbounds;  // null: no configuration file
    int proxyPort;
    std::string path;
    std::string stage, reason, server;
    std::string detailHas;
  };
  const std::string okURL = "/generate_204";
  // A line stops at the first stage it cannot pass: tcp when there is no connection, no usable
  // configuration or no answer to the dial; tls when the line's name and a random one both fail;
  // sni when only the line's name does; proxy when the check through the local port fails.
  // hysteria2 runs over UDP, so its line goes straight to the proxy check and a closed TCP port
  // still ends in ok.
  const Case cases[] = {
      {"not running", false, nullptr, proxyUp.port(), okURL, "tcp", "未连接", "", "sing-box 未运行"},
      {"no configuration", true, nullptr, proxyUp.port(), okURL, "tcp", "读不到当前线路配置", "", "读不到运行配置："},
      {"no proxy outbound", true, json::array({proxyOutbound("vless", "", 1, "x")}), proxyUp.port(), okURL, "tcp",
       "读不到当前线路配置", "", "运行配置里没有代理出站"},
      {"closed port", true, json::array({proxyOutbound("vless", "127.0.0.1", closed, "line.velmora.test")}), proxyUp.port(),
       okURL, "tcp", "服务器无法连接，建议更换线路", "127.0.0.1:" + std::to_string(closed), "connect"},
      {"TLS fails for every name", true, json::array({proxyOutbound("vless", "127.0.0.1", notTLS.port(), "line.velmora.test")}),
       proxyUp.port(), okURL, "tls", "服务器无法连接，建议更换线路", "", " / 对照组同样失败：tls handshake"},
      {"only the line's name fails", true,
       json::array({proxyOutbound("vless", "127.0.0.1", filtered.port(), "line.velmora.test")}), proxyUp.port(), okURL, "sni",
       "网络被干扰，建议更换线路", "", "伪装域名 line.velmora.test 被干扰（该域名握手失败、随机域名握手成功）：tls handshake"},
      {"outbound dead", true, json::array({proxyOutbound("vless", "127.0.0.1", line.port(), "line.test")}), closed, okURL,
       "proxy", "无法访问外网，建议更换线路", "", ""},
      {"check site answers 404", true, json::array({proxyOutbound("vless", "127.0.0.1", line.port(), "line.test")}),
       proxyUp.port(), "/missing_204", "proxy", "无法访问外网，建议更换线路", "", "返回异常状态码 404"},
      {"working", true, json::array({proxyOutbound("vless", "127.0.0.1", line.port(), "line.test")}), proxyUp.port(), okURL,
       "ok", "正常，", "", "状态码 204"},
      // A hysteria2 line is never dialled over TCP: its closed TCP port does not matter.
      {"hysteria2 skips TCP and TLS", true, json::array({proxyOutbound("hysteria2", "127.0.0.1", closed, "line.test")}),
       proxyUp.port(), okURL, "ok", "正常，", "", "状态码 204"},
      {"hysteria2 with a dead outbound", true, json::array({proxyOutbound("hysteria2", "127.0.0.1", closed, "line.test")}),
       closed, okURL, "proxy", "无法访问外网，建议更换线路", "", ""},
      {"IPv6 server dialled in brackets", true, json::array({proxyOutbound("vless", "::1", v6.port(), "line.test")}),
       proxyUp.port(), okURL, "tls", "服务器无法连接，建议更换线路", "[::1]:" + std::to_string(v6.port()), "tls handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's file is removed first, or a case without outbounds would read the previous
    // one's configuration.
    const std::string config = dir / "config.json";
    ::unlink(config.c_str());
    if (!c.outbounds.is_null()) writeConfig(config, c.outbounds);
    ProbeSetup s;
    s.running = c.running;
    s.configPath = config;
    s.checkURL = "https://check.velmora.test" + c.path;
    s.fetch.proxyPort = c.proxyPort;
    s.fetch.extraCAFile = site.settings().extraCAFile;
    s.dialTimeout = s.tlsTimeout = s.fetchTimeout = std::chrono::seconds(5);
    LineProbe p = probeLine(s);
    EXPECT_EQ(p.Stage, c.stage);
    // A prefix is enough here because the text of a good line ends in the measured time, which is
    // checked in full below.
    EXPECT_TRUE(p.Reason.starts_with(c.reason)) << p.Reason;
    EXPECT_NE(p.Detail.find(c.detailHas), std::string::npos) << p.Detail;
    if (!c.server.empty()) {
      EXPECT_EQ(p.Server, c.server);
    }
    EXPECT_EQ(p.OK, c.stage == "ok");
    if (c.stage == "ok") {
      EXPECT_EQ(p.Reason, fmt::format("正常，{} ms", p.LatencyMs));
      EXPECT_GE(p.LatencyMs, 0);
    } else {
      EXPECT_EQ(p.LatencyMs, 0);
    }
    // Protocol and SNI are filled in as soon as the configuration names a server, so they are
    // there for a failed stage as well.
    if (!c.outbounds.is_null() && !c.outbounds[0]["server"].get<std::string>().empty()) {
      EXPECT_EQ(p.Protocol, c.outbounds[0]["type"]);
      EXPECT_EQ(p.SNI, c.outbounds[0]["tls"]["server_name"]);
    }
  }
  // Two cases end in ok, one of them hysteria2, and each fetches the page.
  EXPECT_GE(site.hits("check.velmora.test", "GET", "/generate_204"), 2);
  EXPECT_EQ(site.last("check.velmora.test").get_header_value("User-Agent"), "VelmoraVPN/probe");
}

namespace {

// Local checks pass as built: the core runs, the port accepts and the proxy points at it. A test
// changes what it wants to see fail, and must set `in.probe` before diagnose, since nothing sets
// it here. `in` holds a lambda with `this` and the address of `nics`, so the fixture stays where
// it was built.
struct DiagnosisFixture {
  TempDir dir;
  Listener localPort{[](int) {}};
  platform::FakeNetCounters nics;
  DiagnosisInputs in;
  DiagnosisFixture() {
    in.running = true;
    in.localPort = localPort.portText();
    in.readProxy = [this]() -> Result<SystemProxyReading> {
      return SystemProxyReading{true, "127.0.0.1:" + localPort.portText()};
    };
    in.interfaces = &nics;
    in.logPath = dir / "core.log";
    in.checkSite = "check.velmora.test";
  }
  static LineProbe probe(std::string stage) {
    LineProbe p;
    p.Stage = std::move(stage);
    p.OK = p.Stage == "ok";
    p.LatencyMs = p.OK ? 37 : 0;
    p.Reason = p.OK ? "正常，37 ms" : "某个原因";
    return p;
  }
};

std::string rows(const DiagnosticResult& r) {
  std::string s;
  for (const auto& c : r.Checks) s += fmt::format("{}|{}|{}|{}|{}\n", c.Name, c.OK, c.Level, c.Message, c.Advice);
  return s;
}

}  // namespace

TEST(DiagnosisTest, RowsByProbeStage) {
  struct Case {
    std::string stage;
    std::string row5, row6;
    bool healthy;
    std::string summary;
  };
  // Row 6 explains the failure in row 5. For stage proxy it stays ok, because the line's handshake
  // went through and the fault lies beyond it; for tcp and tls it is a warning, because
  // interference could not be tested; a stage it does not know gives no row.
  const Case cases[] = {
      {"ok", "代理联网检测|true|ok|check.velmora.test 可访问,往返 37 ms|", "网络干扰检测|true|ok|未检测到干扰|", true,
       "已连接,网络正常"},
      {"sni", "代理联网检测|false|error|check.velmora.test 无法访问:某个原因|见下方「网络干扰检测」一项判断具体原因",
       "网络干扰检测|false|error|网络被干扰|请更换线路;换线路后仍有问题请联系客服", false, "已连接,但网络异常"},
      {"tcp", "代理联网检测|false|error|check.velmora.test 无法访问:某个原因|见下方「网络干扰检测」一项判断具体原因",
       "网络干扰检测|false|warning|未测到(服务器连不上)|请更换线路试试", false, "已连接,但网络异常"},
      {"tls", "代理联网检测|false|error|check.velmora.test 无法访问:某个原因|见下方「网络干扰检测」一项判断具体原因",
       "网络干扰检测|false|warning|未测到(服务器无法连接)|服务器可能已停机,请更换线路", false, "已连接,但网络异常"},
      {"proxy", "代理联网检测|false|error|check.velmora.test 无法访问:某个原因|见下方「网络干扰检测」一项判断具体原因",
       "网络干扰检测|true|ok|未检测到干扰|是服务器出站故障,请更换线路或联系客服", false, "已连接,但网络异常"},
      {"odd", "代理联网检测|false|error|check.velmora.test 无法访问:某个原因|见下方「网络干扰检测」一项判断具体原因", "", false,
       "已连接,但网络异常"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    DiagnosisFixture f;
    f.in.probe = [&] { return DiagnosisFixture::probe(c.stage); };
    auto r = diagnose(f.in);
    const std::string port = "127.0.0.1:" + f.localPort.portText();
    // The first four rows and the last do not depend on the probe. The coverage row has ok false
    // but level info, and the ok stage is still healthy, so that level does not count against the
    // result.
    std::string want = "核心进程|true|ok|sing-box 正在运行|\n本地代理端口|true|ok|" + port + " 可用|\n系统代理|true|ok|系统代理已指向 " +
                       port + "|\n应用覆盖范围|false|info|当前是系统代理模式,部分软件可能绕过代理|如果某些软件不能上网,请开启[代理所有应用]\n" +
                       c.row5 + "\n" + (c.row6.empty() ? "" : c.row6 + "\n") + "核心日志|true|ok|未发现近期严重错误|\n";
    EXPECT_EQ(rows(r), want);
    EXPECT_EQ(r.Healthy, c.healthy);
    EXPECT_EQ(r.Summary, c.summary);
    EXPECT_EQ(r.Probe.Stage, c.stage);
    EXPECT_TRUE(r.Running);
    EXPECT_EQ(r.Mode, "系统代理模式");
  }
}

TEST(DiagnosisTest, LocalChecks) {
  DiagnosisFixture f;
  f.in.probe = [] { return DiagnosisFixture::probe("ok"); };
  const int closed = freePort();
  const std::string other = "10.0.0.9:8080";

  // Port closed, proxy elsewhere, all apps proxied with no adapter, a core error logged.
  f.in.localPort = std::to_string(closed);
  f.in.readProxy = [&]() -> Result<SystemProxyReading> { return SystemProxyReading{true, other}; };
  f.in.proxyAllApps = true;
  ASSERT_TRUE(files::writeAtomic(f.in.logPath, "ERROR old panic\nERROR outbound/vless[proxy]: dial failed\n", 0600));
  auto r = diagnose(f.in);
  const std::string port = "127.0.0.1:" + std::to_string(closed);
  EXPECT_EQ(rows(r),
            "核心进程|true|ok|sing-box 正在运行|\n"
            "本地代理端口|false|error|" + port + " 不可用|可能被安全软件拦截,或核心启动异常。请点击一键修复,并放行 sing-box.exe\n"
            "系统代理|false|warning|系统代理未指向本地端口：" + other + "|浏览器可能没有走代理。请点击一键修复\n"
            "TUN 网卡|false|warning|未检测到 VelmoraTun 网卡|代理所有应用可能未生效。请以管理员权限运行,或放行虚拟网卡/安全软件\n"
            "代理联网检测|true|ok|check.velmora.test 可访问,往返 37 ms|\n"
            "网络干扰检测|true|ok|未检测到干扰|\n"
            "核心日志|false|warning|ERROR outbound/vless[proxy]: dial failed|如果反复出现错误,请切换线路或联系客服\n");
  EXPECT_EQ(r.Mode, "代理所有应用 / TUN 模式");
  // The probe is fine here; the error level of the closed port is what gives this summary, as the
  // other failed rows are only warnings.
  EXPECT_EQ(r.Summary, "已连接,但网络异常");

  // Unreadable store; disabled proxy quotes an empty server; adapters by either name.
  f.in.localPort = f.localPort.portText();
  ASSERT_TRUE(files::writeAtomic(f.in.logPath, "", 0600));
  struct ProxyCase {
    Result<SystemProxyReading> reading;
    std::string row;
  };
  // A proxy that is switched off gets the warning even when its server is the right one, as the
  // last case shows.
  const ProxyCase proxies[] = {
      {fail("denied"), "系统代理|false|warning|无法读取 Windows 系统代理|请点击一键修复重新写入系统代理"},
      {SystemProxyReading{false, ""}, "系统代理|false|warning|系统代理未指向本地端口：|浏览器可能没有走代理。请点击一键修复"},
      {SystemProxyReading{false, "127.0.0.1:" + f.localPort.portText()},
       "系统代理|false|warning|系统代理未指向本地端口：127.0.0.1:" + f.localPort.portText() + "|浏览器可能没有走代理。请点击一键修复"},
  };
  for (const auto& p : proxies) {
    f.in.readProxy = [&] { return p.reading; };
    auto out = diagnose(f.in);
    EXPECT_EQ(out.Checks.at(2).Name + "|" + (out.Checks[2].OK ? "true" : "false") + "|" + out.Checks[2].Level + "|" +
                  out.Checks[2].Message + "|" + out.Checks[2].Advice,
              p.row);
    EXPECT_EQ(out.Summary, "已连接,但存在可优化项") << "warnings only";
    EXPECT_TRUE(out.Healthy);
  }
  // VelmoraNewTun does not contain VelmoraTun, so it has to be looked for as a name of its own;
  // the message says VelmoraTun for all three.
  for (std::string name : {"velmoratun", "VelmoraNewTun", "VelmoraTun1"}) {
    platform::InterfaceCounters nic;
    nic.name = name;
    nic.up = true;
    f.nics.set({nic});
    auto out = diagnose(f.in);
    EXPECT_EQ(out.Checks.at(3).Name, "TUN 网卡") << name;
    EXPECT_TRUE(out.Checks[3].OK) << name;
    EXPECT_EQ(out.Checks[3].Message, "VelmoraTun 已启用");
  }
}

// The bound calls on a real App that is not connected: one row, the mode from the saved state,
// an empty probe; the empty operations and the window width.
TEST(DiagnosisTest, BoundCallsWhileDisconnected) {
  TempDir dir;
  vlm::testing::FakeProvider provider;
  platform::FakeClock clock;
  platform::FakeNetCounters nics;
  AppEnv env{Paths{dir / "prog", dir / "data"}, "0123456789abcdef", &clock, [](int) {}, provider.settings()};
  env.interfaces = &nics;
  auto app = App::NewApp(std::move(env));
  {
    // The load and save functions are called with `mu` held. The block gives it back before the
    // calls below, so that they can take it themselves.
    std::lock_guard lock(app->legacy().mu);
    AppState st = app->legacy().loadStateLocked();
    st.ProxyAllApps = true;
    ASSERT_TRUE(app->legacy().saveStateLocked(st));
  }
  auto r = CheckConnectivity(*app);
  json j = toJsonValue(r);
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["healthy"], false);
  EXPECT_EQ(j["summary"], "未连接");
  EXPECT_EQ(j["mode"], "代理所有应用 / TUN 模式");
  EXPECT_EQ(j["needs_restart"], false);
  ASSERT_EQ(j["checks"].size(), 1u);
  EXPECT_EQ(j["checks"][0], (json{{"name", "核心进程"}, {"ok", false}, {"level", "error"}, {"message", "sing-box 未运行"},
                                  {"advice", "请重新连接线路"}}));
  // Without a connection the diagnosis leaves the probe's fields at their defaults;
  // ProbeCurrentLine below does report stage tcp for the same state.
  EXPECT_EQ(j["probe"], (json{{"ok", false}, {"stage", ""}, {"latency_ms", 0}, {"sni", ""}, {"server", ""}, {"protocol", ""},
                              {"reason", ""}, {"detail", ""}}));
  EXPECT_EQ(toJsonValue(GetStatus(*app)), (json{{"running", false}, {"message", "未连接"}}));
  auto probe = ProbeCurrentLine(*app);
  EXPECT_EQ(probe.Stage, "tcp");
  EXPECT_EQ(probe.Reason, "未连接");
  // The two repair calls differ in shape: lists without entries are null in one, while `checks` is
  // an empty array in the other.
  EXPECT_EQ(toJsonValue(DeepRepairNetwork()),
            (json{{"has_issues", false}, {"needs_restart", false}, {"warnings", nullptr}, {"info", nullptr}}));
  EXPECT_EQ(toJsonValue(RepairNetwork())["checks"], json::array());
  EXPECT_EQ(checkSiteName("https://www.example.test/generate_204"), "www.example.test");
}

TEST(DiagnosisTest, SideExpandedWidensKeepingHeight) {
  TempDir dir;
  LegacyApp legacy(Paths{dir / "prog", dir / "data"});
  SetSideExpanded(legacy, true);  // no window yet: nothing to do
  platform::RecordingShell shell;
  legacy.setContext(&shell);
  SetSideExpanded(legacy, false);
  // The width is 896 for either flag, and 820 is used while the shell has no height. Later the 700
  // set by hand is kept while 500 becomes 896.
  EXPECT_EQ(shell.size(), (std::pair<int, int>{896, 820})) << "no height yet";
  shell.setSize(500, 700);
  SetSideExpanded(legacy, true);
  EXPECT_EQ(shell.size(), (std::pair<int, int>{896, 700}));
}
