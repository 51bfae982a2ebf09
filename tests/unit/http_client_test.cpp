/*
 * Exercises HttpClient against real loopback servers, covering body limits, redirects, downloads,
 * timeouts, name mapping, cookies, concurrency and TLS trust. Each test that needs a server starts
 * its own on a port the system picks, sets ClientOptions, sends a request and checks the result or
 * its error text. The plain HTTP tests share the fixed routes of Server, whose replies echo what
 * the client sent or count the bytes written. The TLS test uses two FakeProvider instances
 * instead, because it needs certificates from different signers.
 */
#include "net/http_client.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <httplib.h>
#include <future>
#include <thread>

#include "fake_provider.hpp"

namespace vlm::net {
namespace {

using namespace std::chrono_literals;

// A loopback server whose routes each test adds.
struct Server {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::atomic<size_t> sent{0};
  Server() {
    // Echoes the Host and Cookie headers so a test can see what the client sent. Without a cookie
    // the body still ends in the separating space, as in "hello api.velmora.test ".
    http.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.get_header_value("Host") + " " + req.get_header_value("Cookie"), "text/plain");
    });
    http.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(100000, 'x'), "text/plain"); });
    http.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Longer than the 300 ms limits and the 1000 ms and 1400 ms bounds used by the tests, so
      // finishing within a bound proves the client did not wait for this reply.
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    http.Get("/to-ok", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    http.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    http.Post("/post-to-ok", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok", 302); });
    http.Get("/set-cookie", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sid=abc123; Path=/; HttpOnly");
      res.set_content("ok", "text/plain");
    });
    // 64 MiB behind a status a download does not take; `sent` counts what left the server.
    auto bigBody = [this](httplib::Response& res) {
      // The provider is called again with a growing offset until the announced length is reached:
      // 64 MiB in 64 KiB blocks takes 1024 full writes.
      res.set_content_provider(64u << 20, "application/octet-stream", [this](size_t offset, size_t, httplib::DataSink& sink) {
        static const std::string block(1 << 16, 'z');
        // A failed write means the client has gone; returning false ends the transfer, so `sent`
        // stops growing.
        if (!sink.write(block.data(), std::min<size_t>(block.size(), (64u << 20) - offset))) return false;
        sent += block.size();
        return true;
      });
    };
    http.Get("/missing-big", [bigBody](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      bigBody(res);
    });
    http.Get("/to-ok-big", [bigBody](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/ok");
      bigBody(res);
    });
    // Binding before the thread starts makes the port known by the time the constructor returns,
    // so url() works at once.
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
  }
  ~Server() {
    http.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST(HttpClientTest, FetchesAndLimitsTheBody) {
  Server s;
  HttpClient c(ClientOptions{});
  auto r = c.send({.url = s.url("/ok")});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "text/plain");

  // Hitting the limit is not an error: the request succeeds with the first 1000 bytes and the
  // truncated flag set.
  auto big = c.send({.url = s.url("/big"), .maxBody = 1000});
  ASSERT_TRUE(big) << big.error().text;
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->body.size(), 1000u);
  // The boundary case: a body exactly as long as the limit is complete, not truncated.
  auto whole = c.send({.url = s.url("/big"), .maxBody = 100000});
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
}

TEST(HttpClientTest, RedirectPolicies) {
  Server s;
  ClientOptions refuse;
  refuse.refuseText = "新服接口不接受跳转";
  // The redirect mode is left at its default here, which refuses; refuseText ends up in the error.
  auto r1 = HttpClient(refuse).send({.url = s.url("/to-ok")});
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().text.find("新服接口不接受跳转"), std::string::npos);

  ClientOptions keep;
  keep.redirects = RedirectMode::Return;
  auto r2 = HttpClient(keep).send({.url = s.url("/to-ok")});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 302);
  EXPECT_EQ(r2->header("Location"), "/ok");

  ClientOptions follow;
  follow.redirects = RedirectMode::Follow;
  auto r3 = HttpClient(follow).send({.url = s.url("/to-ok")});
  ASSERT_TRUE(r3) << r3.error().text;
  EXPECT_EQ(r3->status, 200);
  EXPECT_EQ(r3->url, s.url("/ok"));

  // /ok is registered for GET only, so a repeated POST would not get the 200 expected here.
  auto r4 = HttpClient(follow).send({.method = "POST", .url = s.url("/post-to-ok"), .body = "x"});
  ASSERT_TRUE(r4) << r4.error().text;
  EXPECT_EQ(r4->status, 200) << "a 302 after POST continues as GET";

  follow.followRule = [](const std::string&, int) -> Result<> { return fail("too far"); };
  auto r5 = HttpClient(follow).send({.url = s.url("/to-ok")});
  ASSERT_FALSE(r5);
  EXPECT_NE(r5.error().text.find("too far"), std::string::npos);
}

TEST(HttpClientTest, FollowOrReturnHandsBackTheRefusedRedirect) {
  Server s;
  ClientOptions o;
  o.redirects = RedirectMode::FollowOrReturn;
  auto followed = HttpClient(o).send({.url = s.url("/to-ok")});
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->status, 200);
  // The rule receives the absolute address of the next hop and a count that starts at 1 for the
  // first redirect. Its refusal turns into the 302 itself here, where plain Follow reports an
  // error.
  o.followRule = [](const std::string& next, int hop) -> Result<> {
    EXPECT_EQ(hop, 1);
    return next.ends_with("/ok") ? fail("not there") : Result<>{};
  };
  auto kept = HttpClient(o).send({.url = s.url("/to-ok")});
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->redirectURL, s.url("/ok"));
  o.followRule = nullptr;
  o.maxRedirects = 0;
  EXPECT_EQ(HttpClient(o).send({.url = s.url("/to-ok")})->status, 302) << "past the hop limit";
  EXPECT_EQ(HttpClient(o).send({.url = s.url("/to-file")})->status, 302) << "another scheme";
}

// A download (a request with a sink) takes only a 200 answer's body, as the server counted it.
TEST(HttpClientTest, ADownloadReadsOnlyA200BodyAsSent) {
  Server s;
  struct Case {
    const char* path;
    RedirectMode redirects;
    int status;
    std::string body;  // what the sink received
  };
  const Case cases[] = {
      // Compressible: the server would gzip it for a client that asked.
      {"/big", RedirectMode::Refuse, 200, "|" + std::string(100000, 'x')},
      {"/missing-big", RedirectMode::Refuse, 404, ""},
      {"/to-ok-big", RedirectMode::Return, 302, ""},
      {"/to-ok-big", RedirectMode::Follow, 200, "|hello 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The server is shared by all rows, so the count must start again for each.
    s.sent = 0;
    ClientOptions o;
    o.redirects = c.redirects;
    std::string got;
    long long announced = -2;
    Request req{.url = s.url(c.path)};
    req.sink = [&](int status, const std::vector<Header>& headers, std::string_view block) {
      // This check catches a sink call in the 404 and 302 rows; their empty expected prefix would
      // match whatever arrived.
      EXPECT_EQ(status, 200);
      // An empty block marks the call that delivers the headers. The "|" it adds shows in the
      // expected text that this call came first.
      if (block.empty()) {
        got += "|";  // the headers, before any body byte
        for (const auto& h : headers) {
          if (h.name == "Content-Length") announced = std::stoll(h.value);
        }
      }
      got += block;
      return true;
    };
    auto r = HttpClient(o).send(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(got.starts_with(c.body)) << got.substr(0, 40);
    EXPECT_TRUE(r->body.empty());
    // Only the /big row is long enough to qualify. Its sink text is 100001 characters with the
    // "|", so one is taken off to compare with the announced 100000; a gzipped body would not
    // announce that length.
    if (c.status == 200 && c.body.size() > 1000) EXPECT_EQ(announced, static_cast<long long>(got.size() - 1));
    // Some bytes may leave the server before the client hangs up, because socket buffers accept
    // them. Half of the 64 MiB leaves room for that and still shows that the body was not read
    // through.
    EXPECT_LT(s.sent.load(), 32u << 20) << "the unwanted body was read";
  }
  // An ordinary request still takes any encoding and gets the decoded body.
  auto plain = HttpClient(ClientOptions{}).send({.url = s.url("/big")});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, std::string(100000, 'x'));
}

TEST(HttpClientTest, OnlyHttpAndHttpsAreFetched) {
  Server s;
  ClientOptions follow;
  follow.redirects = RedirectMode::Follow;
  HttpClient c(follow);
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://x", "/relative"}) {
    EXPECT_FALSE(c.send({.url = url})) << url;
  }
  // The scheme is checked on redirect targets as well: this request starts as http and fails only
  // at the file address it is sent to.
  auto r = c.send({.url = s.url("/to-file")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("unsupported protocol scheme"), std::string::npos);
}

TEST(HttpClientTest, TimeLimitsHold) {
  Server s;
  ClientOptions whole;
  whole.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(HttpClient(whole).send({.url = s.url("/slow")}));
  // The handler sleeps 1500 ms, so finishing under 1400 ms shows that the limit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms);

  ClientOptions header;
  // The overall limit is far beyond the handler's sleep, so only the header limit can fire. The
  // server sends no headers until the handler returns.
  header.timeout = 10s;
  header.headerTimeout = 300ms;
  auto r = HttpClient(header).send({.url = s.url("/slow")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("timeout awaiting response headers"), std::string::npos);
}

// Nothing is expected to listen on port 1, so a client that obeyed either proxy variable would
// fail. The variables are cleared before the first assertion, since a failing ASSERT leaves the
// test early and would leak them into later tests.
TEST(HttpClientTest, ConnectToMapsNamesAndProxyEnvironmentIsIgnored) {
  Server s;
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "socks5://127.0.0.1:1", 1);
  ClientOptions o;
  // The key needs the port even though the URL omits it: 80 is the default for http. The Host
  // header still carries the original name.
  o.connectTo["api.velmora.test:80"] = "127.0.0.1:" + std::to_string(s.port);
  HttpClient c(o);
  auto r = c.send({.url = "http://api.velmora.test/ok"});
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "hello api.velmora.test ");
}

TEST(HttpClientTest, CookiesCanMoveToAnotherOrigin) {
  Server s;
  ClientOptions o;
  o.cookies = true;
  std::string port = std::to_string(s.port);
  // Both names lead to the same server, so any difference in the echoed cookies comes from the
  // client's own choice by origin.
  o.connectTo["a.velmora.test:80"] = "127.0.0.1:" + port;
  o.connectTo["b.velmora.test:80"] = "127.0.0.1:" + port;
  HttpClient c(o);
  ASSERT_TRUE(c.send({.url = "http://a.velmora.test/set-cookie"}));
  EXPECT_EQ(c.send({.url = "http://a.velmora.test/ok"})->body, "hello a.velmora.test sid=abc123");
  // The cookie was set without a Domain attribute, so it belongs to the first host alone until it
  // is copied.
  EXPECT_EQ(c.send({.url = "http://b.velmora.test/ok"})->body, "hello b.velmora.test ");
  c.copyCookies("http://a.velmora.test", "http://b.velmora.test");
  EXPECT_EQ(c.send({.url = "http://b.velmora.test/ok"})->body, "hello b.velmora.test sid=abc123");
  EXPECT_EQ(c.cookiesFor("http://b.velmora.test"), (std::vector<std::pair<std::string, std::string>>{{"sid", "abc123"}}));
}

TEST(HttpClientTest, OneSlowRequestDoesNotHoldUpTheOthers) {
  Server s;
  HttpClient c(ClientOptions{});
  // The future is declared after the server and the client, so on an early exit its destructor
  // waits for the request while both still exist.
  auto slow = std::async(std::launch::async, [&] { return c.send({.url = s.url("/slow")}); });
  // Gives the slow request time to get under way. About 1400 ms of its sleep then remain, so a
  // client that served requests one by one would break the 1000 ms bound below.
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  auto quick = c.send({.url = s.url("/ok")});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms) << "the quick request waited for the slow one";
  ASSERT_TRUE(quick);
  ASSERT_TRUE(slow.get());
}

TEST(HttpClientTest, UnreadableExtraCAFileFailsEveryRequest) {
  ClientOptions o;
  o.extraCAFile = "/nonexistent/ca.pem";
  EXPECT_FALSE(HttpClient(o).send({.url = "http://127.0.0.1:1/"}));
}

// The extra CA joins the system roots once and is reused on every later handshake; a
// certificate it did not sign stays refused, before and after.
TEST(HttpClientTest, ExtraCATrustsItsOwnSitesOnly) {
  // Each provider generates its own certificate for the same names and gives the same answer, so
  // the signer is the only difference the client can act on.
  testing::FakeProvider trusted, other;
  trusted.answer("api.velmora.test", "GET", "/ping", 200, "pong");
  other.answer("api.velmora.test", "GET", "/ping", 200, "pong");
  ClientOptions o;
  o.extraCAFile = trusted.settings().extraCAFile;
  // Ports 1 and 2 are only labels that let one host name lead to two servers; the mapping replaces
  // them with the real ports.
  o.connectTo = {{"api.velmora.test:1", "127.0.0.1:" + std::to_string(trusted.port())},
                 {"api.velmora.test:2", "127.0.0.1:" + std::to_string(other.port())}};
  HttpClient client(o);
  for (int round = 0; round < 2; ++round) {
    auto ok = client.send({.url = "https://api.velmora.test:1/ping"});
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->body, "pong");
    EXPECT_FALSE(client.send({.url = "https://api.velmora.test:2/ping"})) << "round " << round;
    client.closeIdle();  // the next round shakes hands again
  }
  // The same mapping without the extra CA: the system roots alone do not accept the self-signed
  // certificate, so the successes above came from the extra file.
  ClientOptions plain = o;
  plain.extraCAFile.clear();
  EXPECT_FALSE(HttpClient(plain).send({.url = "https://api.velmora.test:1/ping"}));
}

}  // namespace
}  // namespace vlm::net
