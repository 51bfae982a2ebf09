// The hysteria2 outbound against an independent peer: the sandbox's Go server on quic-go, with
// a certificate from the sandbox's test CA, on loopback. Covered: authentication (a wrong
// password is not answered with 233), TCP end to end, UDP echoed (also a datagram that needs
// fragments both ways), Salamander on, off and mismatched, a server that vanishes mid-stream,
// and the certificate checks (extra CA, insecure, wrong name, no trust at all, a forged chain
// whose first certificate only one of our two parsers reads).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <gnutls/x509.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "outbound/open.hpp"
#include "sandbox/pki.hpp"
#include "service/service.hpp"

namespace vlm::core {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Pki {
  std::string dir;
  sandbox::Pki pki;
  Pki() {
    char tmpl[] = "/tmp/vlm-hy2-pki-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto p = sandbox::makePki(dir);
    if (p) pki = *p;
  }
  ~Pki() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Pki& pki() {
  static Pki p;
  return p;
}

// The Go server as a child process; its port comes from the ready file it writes.
struct GoServer {
  pid_t pid = -1;
  int port = 0;
  std::string dir;

  // `chain` and `key` (PEM texts) replace the sandbox's certificate; the server then sends
  // the chain's blocks unparsed, as a forger would.
  explicit GoServer(const std::string& obfs = "", int fixedPort = 0, const std::string& chain = "", const std::string& key = "",
                    const std::vector<std::string>& extra = {}) {
    char tmpl[] = "/tmp/vlm-hy2-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/passwords") << "right-password\nanother\n";
    std::string certFile = pki().pki.serverCert, keyFile = pki().pki.serverKey;
    if (!chain.empty()) {
      certFile = dir + "/chain.pem";
      keyFile = dir + "/key.pem";
      std::ofstream(certFile) << chain;
      std::ofstream(keyFile) << key;
    }
    std::vector<std::string> args = {HY2_SERVER, "-listen", fmt::format("127.0.0.1:{}", fixedPort), "-cert", certFile,
                                     "-key", keyFile, "-passwords", dir + "/passwords", "-ready", dir + "/ready"};
    if (!obfs.empty()) args.insert(args.end(), {"-obfs", obfs});
    if (!chain.empty()) args.push_back("-raw-chain");
    args.insert(args.end(), extra.begin(), extra.end());
    pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int log = ::open((dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200 && port == 0; ++i) {
      const std::string ready = readFile(dir + "/ready");
      if (auto colon = ready.rfind(':'); colon != std::string::npos) port = std::atoi(ready.c_str() + colon + 1);
      if (port == 0) std::this_thread::sleep_for(50ms);
    }
  }
  void kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~GoServer() {
    kill();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A UDP forwarder on loopback between the client and the server. close() shuts its
// client-facing port for a while, so the kernel answers the client's packets with ICMP "port
// unreachable"; reopen() binds the same port again, the server still seeing the same peer.
class Forwarder {
 public:
  explicit Forwarder(int serverPort) {
    back_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in server = loopbackAt(serverPort);
    ::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server);
    front_ = bindFront(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Forwarder() {
    stop_ = true;
    thread_.join();
    std::lock_guard lock(mu_);
    if (front_ >= 0) ::close(front_);
    ::close(back_);
  }
  void close() {
    std::lock_guard lock(mu_);
    ::close(front_);
    front_ = -1;
  }
  void reopen() {
    std::lock_guard lock(mu_);
    front_ = bindFront(port);
  }
  int port = 0;

 private:
  static sockaddr_in loopbackAt(int p) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(p));
    return a;
  }
  static int bindFront(int p) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopbackAt(p);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void loop() {
    char buf[2048];
    while (!stop_) {
      std::unique_lock lock(mu_);
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      lock.unlock();
      if (::poll(fds, 2, 10) <= 0) continue;
      lock.lock();
      if (front_ >= 0 && fds[0].fd == front_ && (fds[0].revents & POLLIN)) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(front_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          client_ = from;
          haveClient_ = true;
          ::send(back_, buf, static_cast<size_t>(n), 0);
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf, sizeof buf, MSG_DONTWAIT);
        // While closed, the server's packets are lost, as on a path that drops them.
        if (n > 0 && haveClient_ && front_ >= 0) {
          ::sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
        }
      }
    }
  }
  std::mutex mu_;
  int front_ = -1, back_ = -1;
  sockaddr_in client_{};
  bool haveClient_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Loopback TCP and UDP echo servers on threads of their own.
struct Echo {
  int tcpFd = -1, udpFd = -1, tcpPort = 0, udpPort = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  static int bound(int type, int& port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
  }
  Echo() {
    tcpFd = bound(SOCK_STREAM, tcpPort);
    ::listen(tcpFd, 16);
    udpFd = bound(SOCK_DGRAM, udpPort);
    threads.emplace_back([this] {
      for (;;) {
        int c = ::accept(tcpFd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            if (::write(c, buf, size_t(n)) != n) break;
          }
          ::shutdown(c, SHUT_WR);
          ::close(c);
        }).detach();
      }
    });
    threads.emplace_back([this] {
      char buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udpFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || stop) return;
        ::sendto(udpFd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Echo() {
    stop = true;
    ::shutdown(tcpFd, SHUT_RDWR);
    ::shutdown(udpFd, SHUT_RDWR);
    for (auto& t : threads) t.join();
    ::close(tcpFd);
    ::close(udpFd);
  }
};

Echo& echo() {
  static Echo e;
  return e;
}

struct Line {
  std::string password = "right-password";
  std::string obfs;
  std::string serverName = "line.velmora.test";
  bool withCa = true;
  bool insecure = false;
};

std::unique_ptr<Service> service(int port, const Line& l) {
  nlohmann::json tls = {{"enabled", true}, {"server_name", l.serverName}, {"insecure", l.insecure}};
  if (l.withCa) tls["certificate_path"] = pki().pki.caCert;
  nlohmann::json out = {{"type", "hysteria2"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", port},
                        {"password", l.password}, {"down_mbps", 100}, {"tls", tls}};
  if (!l.obfs.empty()) out["obfs"] = {{"type", "salamander"}, {"password", l.obfs}};
  nlohmann::json doc = {{"inbounds", nlohmann::json::array()}, {"outbounds", {out}}};
  auto c = parseConfig(doc.dump());
  EXPECT_TRUE(c) << c.error();
  auto s = Service::make(std::move(*c));
  EXPECT_TRUE(s) << s.error();
  return std::move(*s);
}

// Runs one coroutine on the service's loop to its end.
void run(Service& s, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  asio::co_spawn(s.io(), [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
    s.io().stop();  // the connection's own loops would keep it running
  }, asio::detached);
  s.io().run_for(60s);
  s.io().restart();
  EXPECT_TRUE(done) << "the test's coroutine did not finish";
}

Timeouts shortTimeouts() {
  Timeouts t;
  t.dial = 1500ms;
  t.tls = 1500ms;
  return t;
}

Destination echoTcp() { return *makeDestination("127.0.0.1", uint16_t(echo().tcpPort)); }
Destination echoUdp() { return *makeDestination("127.0.0.1", uint16_t(echo().udpPort)); }

// A stream to the echo server through the service's one outbound; null with a test failure
// when it cannot be had.
asio::awaitable<std::unique_ptr<Stream>> openEcho(Service& s) {
  std::string error;
  std::error_code ec;
  auto st = co_await openStream(s.outbounds()[0], echoTcp(), {}, Strategy::AsIs, s.timeouts(), error, ec);
  EXPECT_TRUE(st) << error;
  co_return st;
}

asio::awaitable<std::string> roundTrip(Stream& st, size_t size) {
  std::vector<uint8_t> data(size);
  std::mt19937 rng(7);
  for (auto& b : data) b = uint8_t(rng());
  std::error_code ec;
  co_await st.writeAll(data, ec);
  if (ec) co_return "write: " + ec.message();
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < data.size()) {
    size_t n = co_await st.read(buf, ec);
    if (ec) co_return fmt::format("read after {} bytes: {}", got.size(), ec.message());
    got.insert(got.end(), buf.begin(), buf.begin() + long(n));
  }
  co_return got == data ? "" : "echo differs";
}

struct Salamander {
  const char* name;
  std::string serverObfs;
  std::string clientObfs;
  std::vector<std::string> serverArgs = {};
};

class Hysteria2Tcp : public testing::TestWithParam<Salamander> {};

// A TCP connection through the line: the echo comes back byte for byte, and the end of our
// writing reaches the target (whose end comes back as end of stream).
TEST_P(Hysteria2Tcp, CarriesAStreamBothWays) {
  GoServer server(GetParam().serverObfs, 0, "", "", GetParam().serverArgs);
  ASSERT_GT(server.port, 0);
  auto s = service(server.port, {.obfs = GetParam().clientObfs});
  run(*s, [&]() -> asio::awaitable<void> {
    std::error_code ec;
    auto st = co_await openEcho(*s);
    if (!st) co_return;
    EXPECT_EQ(co_await roundTrip(*st, 3 << 20), "");
    st->shutdownWrite();
    uint8_t b[16];
    size_t n = co_await st->read(b, ec);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec, asio::error::eof);
    // A second stream rides the same connection.
    auto again = co_await openEcho(*s);
    if (again) {
      EXPECT_EQ(co_await roundTrip(*again, 1000), "");
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Obfuscation, Hysteria2Tcp,
                         testing::Values(Salamander{"plain", "", ""}, Salamander{"salamander", "cry me a river", "cry me a river"},
                                         // The server grants a stream 16 KiB at a time: our sending stops for
                                         // credit hundreds of times and must resume each time it comes.
                                         Salamander{"small_window", "", "", {"-stream-window", "16384"}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  std::string serverObfs;
  Line line;
  std::string errorPart;  // what the failure says
  std::vector<std::string> serverArgs = {};
};

class Hysteria2Refused : public testing::TestWithParam<Refused> {};

TEST_P(Hysteria2Refused, FailsWithTheReason) {
  const Refused& r = GetParam();
  GoServer server(r.serverObfs, 0, "", "", r.serverArgs);
  ASSERT_GT(server.port, 0);
  auto s = service(server.port, r.line);
  run(*s, [&]() -> asio::awaitable<void> {
    std::string error;
    std::error_code ec;
    auto st = co_await openStream(s->outbounds()[0], echoTcp(), {}, Strategy::AsIs, shortTimeouts(), error, ec);
    EXPECT_FALSE(st);
    EXPECT_NE(error.find(r.errorPart), std::string::npos) << error;
    EXPECT_TRUE(ec);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hysteria2Refused,
    testing::Values(
        // Anyone without the password meets the web page's answer, never 233.
        Refused{"wrong_password", "", {.password = "wrong"}, "authentication failed (the server answered 404)"},
        Refused{"empty_password", "", {.password = ""}, "authentication failed (the server answered 404)"},
        // A site that answers 200 to everything has not authenticated anyone: only 233 does.
        Refused{"web_page_200", "", {.password = "wrong"}, "authentication failed (the server answered 200)", {"-web-status", "200"}},
        // Packets the server cannot unmask are noise to it: nothing ever answers.
        Refused{"salamander_mismatch", "one secret", {.obfs = "another secret"}, "timed out"},
        Refused{"salamander_missing", "one secret", {}, "timed out"},
        Refused{"salamander_unexpected", "", {.obfs = "one secret"}, "timed out"},
        Refused{"wrong_server_name", "", {.serverName = "other.example.com"}, "certificate verify failed"},
        Refused{"system_roots_only", "", {.withCa = false}, "certificate verify failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// A certificate whose subject name holds bytes that are not UTF-8 under a UTF8String tag:
// OpenSSL refuses to parse it, GnuTLS reads it. Self-signed with a key of its own; returns the
// certificate and key as PEM.
std::pair<std::string, std::string> unparsableLeaf() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  const unsigned char cn[] = {'h', 'y', 0xff, 0xfe, '.', 'v', 'e', 'l', 'm', 'o', 'r', 'a', '.', 't', 'e', 's', 't'};
  X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING, cn, sizeof cn, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, size_t(n));
    BIO_free(b);
    return out;
  };
  std::string cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  std::string keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, keyPem};
}

// The forger sends its own leaf first (one our certificate parser refuses but the QUIC
// stack's TLS library reads and checks the signature with), then the real server's
// certificate, and signs with its own key. Judging the real certificate while the forged
// one's key signs would hand the line's password to the forger.
TEST(Hysteria2, RefusesAChainWithACertificateThatDoesNotParse) {
  auto [leaf, key] = unparsableLeaf();
  gnutls_datum_t datum{reinterpret_cast<unsigned char*>(leaf.data()), unsigned(leaf.size())};
  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  EXPECT_EQ(gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM), 0) << "the forged leaf must be one GnuTLS accepts";
  gnutls_x509_crt_deinit(crt);

  GoServer server("", 0, leaf + readFile(pki().pki.serverCert), key);
  ASSERT_GT(server.port, 0);
  auto s = service(server.port, {});
  run(*s, [&]() -> asio::awaitable<void> {
    std::string error;
    std::error_code ec;
    auto st = co_await openStream(s->outbounds()[0], echoTcp(), {}, Strategy::AsIs, shortTimeouts(), error, ec);
    EXPECT_FALSE(st);
    EXPECT_NE(error.find("certificate that does not parse"), std::string::npos) << error;
  });
}

TEST(Hysteria2, InsecureAcceptsAnyCertificate) {
  GoServer server;
  ASSERT_GT(server.port, 0);
  auto s = service(server.port, {.serverName = "other.example.com", .withCa = false, .insecure = true});
  run(*s, [&]() -> asio::awaitable<void> {
    auto st = co_await openEcho(*s);
    if (st) {
      EXPECT_EQ(co_await roundTrip(*st, 100), "");
    }
  });
}

TEST(Hysteria2, RefusedDestinationCarriesTheServersReason) {
  GoServer server;
  ASSERT_GT(server.port, 0);
  auto s = service(server.port, {});
  run(*s, [&]() -> asio::awaitable<void> {
    std::string error;
    std::error_code ec;
    // A port nothing listens on: the server's dial fails and it says so on the stream.
    auto st = co_await openStream(s->outbounds()[0], *makeDestination("127.0.0.1", 1), {}, Strategy::AsIs, s->timeouts(), error, ec);
    EXPECT_FALSE(st);
    EXPECT_NE(error.find("connection refused"), std::string::npos) << error;
  });
}

// UDP through the line: a small datagram, and one that needs fragments both ways.
TEST(Hysteria2, EchoesDatagrams) {
  GoServer server("salt");
  ASSERT_GT(server.port, 0);
  auto s = service(server.port, {.obfs = "salt"});
  run(*s, [&]() -> asio::awaitable<void> {
    std::string error;
    std::error_code ec;
    auto flow = co_await openPacket(s->outbounds()[0], echoUdp(), {}, Strategy::AsIs, s->timeouts(), error, ec);
    EXPECT_TRUE(flow) << error;
    if (!flow) co_return;
    for (size_t size : {size_t{5}, size_t{3000}}) {
      std::vector<uint8_t> d(size);
      for (size_t i = 0; i < size; ++i) d[i] = uint8_t(i * 31);
      std::vector<uint8_t> got(65536);
      size_t n = 0;
      // UDP may lose a datagram; a few tries keep the test about the protocol.
      for (int attempt = 0; attempt < 5 && n == 0; ++attempt) {
        co_await flow->send(d, ec);
        EXPECT_FALSE(ec) << ec.message();
        asio::steady_timer wait(co_await asio::this_coro::executor, 1s);
        bool timedOut = false;
        wait.async_wait([&](std::error_code e) {
          if (!e) {
            timedOut = true;
            flow->close();
          }
        });
        n = co_await flow->receive(got, ec);
        wait.cancel();
        if (timedOut) break;
      }
      EXPECT_EQ(n, size) << ec.message();
      if (n != size) co_return;
      EXPECT_TRUE(std::equal(d.begin(), d.end(), got.begin()));
    }
  });
}

// An ICMP "port unreachable" — which anyone on the path can forge — does not end the
// connection: the stream open across it carries on once the port answers again.
TEST(Hysteria2, ABriefPortUnreachableDoesNotEndTheConnection) {
  GoServer server;
  ASSERT_GT(server.port, 0);
  Forwarder path(server.port);
  auto s = service(path.port, {});
  run(*s, [&]() -> asio::awaitable<void> {
    auto st = co_await openEcho(*s);
    if (!st) co_return;
    EXPECT_EQ(co_await roundTrip(*st, 1000), "");
    path.close();
    std::error_code ec;
    std::vector<uint8_t> during(500, 7);
    co_await st->writeAll(during, ec);  // met by ICMP: the port is closed
    asio::steady_timer wait(co_await asio::this_coro::executor, 400ms);
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    path.reopen();
    // What was written meanwhile is resent and echoed, then a new round trip.
    std::vector<uint8_t> buf(500), got;
    while (got.size() < during.size()) {
      const size_t n = co_await st->read(std::span(buf).first(during.size() - got.size()), ec);
      if (ec) break;
      got.insert(got.end(), buf.begin(), buf.begin() + long(n));
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, during);
    EXPECT_EQ(co_await roundTrip(*st, 1000), "");
  });
}

// The server dies under an open stream: that stream ends with an error, and the next open
// makes a new connection to the server that came back on the same port.
TEST(Hysteria2, AVanishedServerEndsOnlyItsConnection) {
  auto server = std::make_unique<GoServer>();
  ASSERT_GT(server->port, 0);
  const int port = server->port;
  auto s = service(port, {});
  run(*s, [&]() -> asio::awaitable<void> {
    std::error_code ec;
    auto st = co_await openEcho(*s);
    if (!st) co_return;
    EXPECT_EQ(co_await roundTrip(*st, 1000), "");
    server->kill();
    std::vector<uint8_t> more(100, 1), buf(1000);
    co_await st->writeAll(more, ec);
    size_t n = co_await st->read(buf, ec);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, asio::error::eof);

    server = std::make_unique<GoServer>("", port);
    EXPECT_EQ(server->port, port);
    auto fresh = co_await openEcho(*s);
    if (fresh) {
      EXPECT_EQ(co_await roundTrip(*fresh, 1000), "");
    }
  });
}

}  // namespace
}  // namespace vlm::core
