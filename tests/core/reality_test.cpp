// Reality through the sandbox's line, an independent server (Go's crypto/tls in front of
// Debian's v2ray): an authenticated client reaches a target through VLESS; a wrong
// key, an unknown short id, a stale or future time stamp or a name the line does not serve
// make the server treat us as a prober, so we meet the camouflage site's certificate and end
// as a browser refusing it would: one alert after our hello, nothing else.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "outbound/vless_codec.hpp"
#include "outbound/vless_stream.hpp"
#include "config/reality_keys.hpp"
#include "reality/reality.hpp"
#include "tls13/crypto.hpp"
#include "tls13/stream.hpp"

namespace vlm::core {
namespace {

using json = nlohmann::json;

struct Sandbox {
  pid_t pid = -1;
  int apiPort = 0;
  std::string dir;
  std::string caFile;
  json line;

  Sandbox() {
    char tmpl[] = "/tmp/vlm-reality-XXXXXX";
    dir = ::mkdtemp(tmpl);
    int out[2];
    if (::pipe(out) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      // Gone with the test, however it ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], 1);
      const int log = ::open((dir + "/sandbox.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log >= 0) ::dup2(log, 2);
      ::execl(SANDBOX, SANDBOX, "--settings-out", (dir + "/settings.json").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char ready[256] = {0};
    const bool started = std::fgets(ready, sizeof ready, f) != nullptr;
    std::fclose(f);
    if (!started || std::sscanf(ready, "ready https://127.0.0.1:%d", &apiPort) != 1) return;
    std::ifstream in(dir + "/settings.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string ca = json::parse(ss.str())["extra_ca_file"];
    caFile = ca;
    if (auto l = setFault("")) line = *l;
  }
  // Sets the line's fault; the line's description, or nothing when the sandbox refused.
  std::optional<json> setFault(const std::string& fault) const {
    httplib::SSLClient admin("127.0.0.1", apiPort);
    admin.set_ca_cert_path(caFile.c_str());
    admin.enable_server_certificate_verification(true);
    auto r = admin.Post("/__sandbox/line-fault", {{"Host", "admin.velmora.test"}}, json{{"fault", fault}}.dump(), "application/json");
    if (!r || r->status != 200) return std::nullopt;
    return json::parse(r->body);
  }
  ~Sandbox() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Sandbox& sandbox() {
  static Sandbox s;
  return s;
}

struct Attempt {
  std::string publicKey;  // empty: the line's own
  std::string shortId;    // empty: the line's own
  int64_t clockOffset = 0;
  std::string serverName = "line.velmora.test";
};

struct Result {
  std::string error;
  std::string leafSubject;  // of the certificate the server showed
  std::vector<uint8_t> upstream;  // every byte we sent, as the line received it
  std::string echoed;
};

std::string subjectOf(X509* x) {
  char buf[256] = {0};
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

// One connection to the line through a recording relay; when the handshake holds, a VLESS
// request to a local echo server and `payload` there and back.
Result attempt(const Attempt& a, const std::string& payload) {
  const Sandbox& sb = sandbox();
  asio::io_context io;
  Result out;
  using tcp = asio::ip::tcp;
  const tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  tcp::acceptor echo(io, loopback), relay(io, loopback);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::error_code ec;
    auto s = co_await echo.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    uint8_t buf[65536];
    for (;;) {
      size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await asio::async_write(s, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    }
  }, asio::detached);

  bool upstreamDone = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::error_code ec;
    auto client = co_await relay.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    tcp::socket line(io);
    co_await line.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sb.line["port"].get<uint16_t>()),
                                asio::redirect_error(asio::use_awaitable, ec));
    auto pipe = [&](tcp::socket& from, tcp::socket& to, bool record) -> asio::awaitable<void> {
      uint8_t buf[65536];
      std::error_code e;
      for (;;) {
        size_t n = co_await from.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, e));
        if (e) break;
        if (record) out.upstream.insert(out.upstream.end(), buf, buf + n);
        co_await asio::async_write(to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, e));
        if (e) break;
      }
      to.shutdown(tcp::socket::shutdown_send, e);
      if (record) upstreamDone = true;
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (pipe(line, client, false) && pipe(client, line, true));
  }, asio::detached);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    reality::Options o;
    o.publicKey = *parseRealityPublicKey(a.publicKey.empty() ? sb.line["public_key"].get<std::string>() : a.publicKey);
    o.shortId = *parseRealityShortId(a.shortId.empty() ? sb.line["short_id"].get<std::string>() : a.shortId);
    o.serverName = a.serverName;
    auto hs = reality::prepare(o, static_cast<uint32_t>(std::time(nullptr) + a.clockOffset));
    auto proof = hs->checkCertificate;
    hs->checkCertificate = [&, proof](const std::vector<X509*>& chain) {
      out.leafSubject = subjectOf(chain.front());
      return proof(chain);
    };
    tcp::socket s(io);
    std::error_code ec;
    co_await s.async_connect(relay.local_endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    auto tls = co_await tls13::Tls13Stream::connect(std::move(s), std::move(*hs), std::chrono::seconds(10), out.error);
    if (tls) {
      Destination d;
      d.ip = IpAddr::v4From(0x7f000001);
      d.port = echo.local_endpoint().port();
      VlessStream v(std::move(tls), vless::encodeRequest(*parseUuid(sb.line["uuid"].get<std::string>()), d));
      co_await v.writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), ec);
      std::vector<uint8_t> buf(65536);
      while (!ec && out.echoed.size() < payload.size()) {
        size_t n = co_await v.read(buf, ec);
        out.echoed.append(reinterpret_cast<char*>(buf.data()), n);
      }
      if (ec) out.error = ec.message();
      v.close();
    }
    // Let the relay see our end before the loop stops.
    asio::steady_timer t(io);
    for (int i = 0; i < 200 && !upstreamDone; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    io.stop();
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  return out;
}

class RealityLine : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sandbox().line.contains("public_key")) << "the sandbox line did not start"; }
};

TEST_F(RealityLine, AnAuthenticatedClientReachesItsTargetThroughVless) {
  std::string payload;
  for (int i = 0; payload.size() < 300'000; ++i) payload += std::to_string(i) + ",";
  for (const char* name : {"line.velmora.test", "cdn.velmora.test"}) {
    Attempt a;
    a.serverName = name;
    Result r = attempt(a, payload);
    ASSERT_EQ(r.error, "") << name;
    EXPECT_EQ(r.leafSubject, std::string("/CN=") + name);
    EXPECT_EQ(r.echoed.size(), payload.size());
    EXPECT_TRUE(r.echoed == payload);
  }
}

struct Prober {
  const char* name;
  Attempt attempt;
};

class RealityRefused : public RealityLine, public testing::WithParamInterface<Prober> {};

TEST_P(RealityRefused, MeetsTheCamouflageSiteAndSendsOnlyAnAlertAfterTheHello) {
  Result r = attempt(GetParam().attempt, "must never leave");
  EXPECT_EQ(r.error, "tls handshake: " + std::string(reality::kNoProof));
  // The camouflage site's own certificate, not a proof.
  EXPECT_EQ(r.leafSubject, "/CN=velmora.test");
  EXPECT_TRUE(r.echoed.empty());
  // The ClientHello, then one protected record of an alert's size (2 bytes, the inner type and
  // the tag): a browser refusing the certificate. No Finished, no VLESS byte.
  ASSERT_GE(r.upstream.size(), 5u);
  EXPECT_EQ(r.upstream[0], 22);
  const size_t hello = 5u + ((size_t(r.upstream[3]) << 8) | r.upstream[4]);
  ASSERT_EQ(r.upstream.size(), hello + 5 + 19);
  EXPECT_EQ(r.upstream[hello], 23);
  EXPECT_EQ(r.upstream[hello + 4], 19);
}

// A server that recognises us but proves another key than the line's (not the line's server,
// or one in between): told apart from a camouflage site, and refused the same way.
TEST_F(RealityLine, AServerProvingAnotherKeyIsRefusedAndNamed) {
  ASSERT_TRUE(sandbox().setFault("proof"));
  Result r = attempt({}, "must never leave");
  ASSERT_TRUE(sandbox().setFault(""));
  EXPECT_EQ(r.error, "tls handshake: " + std::string(reality::kNotProven));
  EXPECT_EQ(r.leafSubject, "/CN=line.velmora.test");
  EXPECT_TRUE(r.echoed.empty());
  ASSERT_GE(r.upstream.size(), 5u);
  const size_t hello = 5u + ((size_t(r.upstream[3]) << 8) | r.upstream[4]);
  ASSERT_EQ(r.upstream.size(), hello + 5 + 19);  // the hello, then the alert alone
}

INSTANTIATE_TEST_SUITE_P(
    Table, RealityRefused,
    testing::Values(Prober{"WrongPublicKey", {.publicKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"}},
                    Prober{"UnknownShortId", {.shortId = "0123456789abcdef"}},
                    Prober{"ExpiredTimeStamp", {.clockOffset = -120}},
                    Prober{"FutureTimeStamp", {.clockOffset = 120}},
                    Prober{"NameTheLineDoesNotServe", {.serverName = "refused.invalid"}}),
    [](const testing::TestParamInfo<Prober>& i) { return std::string(i.param.name); });

// The proof itself, without a server: an Ed25519 certificate whose signature field is the
// HMAC the server derives from its own key and our hello is accepted; a genuine Ed25519
// certificate (a real signature, no proof: an ordinary site) and a proof made with another key
// (a Reality server that is not the line's) are not, and are told apart.
TEST(RealityProof, OnlyTheHmacOfTheKeyUnderTheSharedKeyProves) {
  using tls13::Bytes;
  using tls13::ByteView;
  const auto server = tls13::x25519Generate();
  ASSERT_TRUE(server);
  reality::Options o;
  o.publicKey = server->pub;
  o.serverName = "line.velmora.test";
  auto hs = reality::prepare(o, 1'700'000'000);
  ASSERT_TRUE(hs) << hs.error();
  const Bytes& hello = hs->clientHello;
  // Our X25519 share in the hello, and the random's first 20 bytes: what the server derives from.
  const Bytes marker{0x00, 0x1d, 0x00, 0x20};
  auto at = std::search(hello.begin(), hello.end(), marker.begin(), marker.end());
  ASSERT_NE(at, hello.end());
  const Bytes clientShare(at + 4, at + 36);
  const Bytes shared = tls13::x25519Shared(*server, clientShare);
  const Bytes authKey = tls13::hkdfExpand(EVP_sha256(), tls13::hkdfExtract(EVP_sha256(), ByteView(hello.data() + 6, 20), shared),
                                          ByteView(reinterpret_cast<const uint8_t*>("REALITY"), 7), 32);

  // A self-signed Ed25519 certificate; `signature` replaces its signature field when given.
  auto certificate = [](std::function<Bytes(ByteView pub)> signature) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* x = X509_new();
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_sign(x, key, nullptr);
    if (signature) {
      uint8_t raw[32];
      size_t len = sizeof raw;
      EVP_PKEY_get_raw_public_key(key, raw, &len);
      const Bytes sig = signature(ByteView(raw, len));
      const ASN1_BIT_STRING* field = nullptr;
      X509_get0_signature(&field, nullptr, x);
      ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(field), const_cast<uint8_t*>(sig.data()), int(sig.size()));
    }
    EVP_PKEY_free(key);
    return std::unique_ptr<X509, decltype(&X509_free)>(x, X509_free);
  };
  auto judge = [&](X509* leaf) { return hs->checkCertificate({leaf}); };

  auto proven = certificate([&](ByteView pub) { return tls13::hmac(EVP_sha512(), authKey, pub); });
  EXPECT_EQ(judge(proven.get()), "");
  auto genuine = certificate(nullptr);
  EXPECT_EQ(judge(genuine.get()), reality::kNoProof);
  const Bytes otherKey(32, 0x42);
  auto wrongKey = certificate([&](ByteView pub) { return tls13::hmac(EVP_sha512(), otherKey, pub); });
  EXPECT_EQ(judge(wrongKey.get()), reality::kNotProven);
}

}  // namespace
}  // namespace vlm::core
