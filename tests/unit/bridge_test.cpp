/*
 * Checks the call bridge at two levels. Registry calls are first made directly, through handleCall
 * and invoke, to pin the argument checks, the error texts and the wait for open(). Then Served
 * runs a real server on a loopback port in its own thread, and the tests talk to it through
 * httplib or, where the exact bytes and timing matter, through Raw sockets. Both levels share the
 * sample methods from addSamples, and Served counts its startup and shutdown hooks so that the
 * order of a server's life can be checked.
 */
#include "shell/bridge.hpp"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "shell/assets.hpp"
#include "shell/serve.hpp"
#include "tests/support/loopback.hpp"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// One method for each shape the binder must handle: typed arguments, a Result that fails, no
// return value (answered as null), and untouched JSON in and out.
void addSamples(bridge::Registry& r) {
  r.bind("App", "Echo", [](const std::string& s, int64_t n, bool b) { return json{{"s", s}, {"n", n}, {"b", b}}; });
  r.bind("App", "Fail", []() -> Result<> { return fail("不是新服订阅"); });
  r.bind("App", "Nothing", []() {});
  r.bind("LegacyApp", "Any", [](const json& v) { return v; });
}

TEST(BridgeTest, CallsAreCheckedBeforeTheyRun) {
  bridge::Registry r;
  addSamples(r);
  // Calls wait until the registry is open, so this must come before the first handleCall.
  r.open();
  // Rows pin the edges of the conversion. 3.0 counts as the integer 3 while 3.5 is refused, and a
  // missing args means an empty list. INT64_MAX passes, but 18446744073709551615 and -9.3e18 lie
  // outside int64. Argument positions in the messages count from 1. The last body is nothing but
  // spaces, one byte over the limit, so its error shows that size is checked before the JSON is
  // parsed.
  struct Case {
    std::string body;
    json want;
  } cases[] = {
      {R"({"object":"App","method":"Echo","args":["x",3,true]})", {{"ok", true}, {"result", {{"s", "x"}, {"n", 3}, {"b", true}}}}},
      {R"({"object":"App","method":"Echo","args":["x",3.0,true]})", {{"ok", true}, {"result", {{"s", "x"}, {"n", 3}, {"b", true}}}}},
      {R"({"object":"App","method":"Nothing"})", {{"ok", true}, {"result", nullptr}}},
      {R"({"object":"App","method":"Fail","args":[]})", {{"ok", false}, {"error", "不是新服订阅"}}},
      {R"({"object":"LegacyApp","method":"Any","args":[{"a":[1]}]})", {{"ok", true}, {"result", {{"a", {1}}}}}},
      {R"({"object":"App","method":"Missing","args":[]})", {{"ok", false}, {"error", "未知的调用：App.Missing"}}},
      {R"({"object":"Other","method":"Echo","args":[]})", {{"ok", false}, {"error", "未知的调用：Other.Echo"}}},
      {R"({"object":"App","method":"Echo","args":["x"]})", {{"ok", false}, {"error", "参数错误：App.Echo 需要 3 个参数，收到 1 个"}}},
      {R"({"object":"App","method":"Echo","args":["x",3.5,true]})", {{"ok", false}, {"error", "参数错误：App.Echo 的第 2 个参数应为整数"}}},
      {R"({"object":"App","method":"Echo","args":[1,2,"t"]})", {{"ok", false}, {"error", "参数错误：App.Echo 的第 1 个参数应为文本"}}},
      // Integers outside int64 are refused, never wrapped or converted with undefined results.
      {R"({"object":"App","method":"Echo","args":["x",18446744073709551615,true]})", {{"ok", false}, {"error", "参数错误：App.Echo 的第 2 个参数应为整数"}}},
      {R"({"object":"App","method":"Echo","args":["x",9223372036854775807,true]})", {{"ok", true}, {"result", {{"s", "x"}, {"n", INT64_MAX}, {"b", true}}}}},
      {R"({"object":"App","method":"Echo","args":["x",1e300,true]})", {{"ok", false}, {"error", "参数错误：App.Echo 的第 2 个参数应为整数"}}},
      {R"({"object":"App","method":"Echo","args":["x",-9.3e18,true]})", {{"ok", false}, {"error", "参数错误：App.Echo 的第 2 个参数应为整数"}}},
      // Arguments nested past the limit are no JSON the bridge takes (copying them recursed).
      {R"({"object":"LegacyApp","method":"Any","args":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}",
       {{"ok", false}, {"error", "请求不是 JSON 对象"}}},
      {R"({"object":"App","method":"Echo","args":"x"})", {{"ok", false}, {"error", "请求的 args 应为数组"}}},
      {R"({"object":"App"})", {{"ok", false}, {"error", "请求缺少 object 或 method"}}},
      {R"({"object":"App","method":"Echo",)", {{"ok", false}, {"error", "请求不是 JSON 对象"}}},
      {"[]", {{"ok", false}, {"error", "请求不是 JSON 对象"}}},
      {std::string(bridge::kMaxRequestBytes + 1, ' '), {{"ok", false}, {"error", "请求过大"}}},
  };
  // Some bodies are huge, so a failure prints just the first 80 bytes.
  for (const auto& c : cases) EXPECT_EQ(bridge::handleCall(r, c.body), c.want) << c.body.substr(0, 80);
}

TEST(BridgeTest, NoCallRunsBeforeStartupHasFinished) {
  bridge::Registry r;
  addSamples(r);
  std::atomic<bool> opened{false};
  auto call = std::async(std::launch::async, [&] {
    auto res = r.invoke("LegacyApp", "Any", json::array({1}));
    return std::make_pair(opened.load(), res.has_value());
  });
  std::this_thread::sleep_for(100ms);
  // Set before open(), so a call released by open() must read true. A call that did not wait would
  // have read false during the 100 ms sleep.
  opened = true;
  r.open();
  auto [wasOpen, ok] = call.get();
  EXPECT_TRUE(wasOpen);
  EXPECT_TRUE(ok);
}

// A served page, with the hooks recorded.
struct Served {
  // The server gets pointers to registry and events. Members are destroyed in reverse order, so
  // declaring these two above server keeps them alive longer than it.
  bridge::Registry registry;
  bridge::EventHub events;
  std::atomic<int> startups{0}, shutdowns{0};
  std::atomic<bool> keepOpen{true};
  std::unique_ptr<serve::Server> server;
  std::thread runner;
  int port = 0;
  std::string token = serve::newToken();

  Served() {
    addSamples(registry);
    serve::Options o;
    o.token = token;
    o.asset = assets::find;
    o.registry = &registry;
    o.events = &events;
    o.hooks.startup = [this](platform::ShellContext&) { ++startups; };
    // Returning true keeps the server open when quit is asked; false lets it go on to shutdown.
    o.hooks.beforeClose = [this](platform::ShellContext&) { return keepOpen.load(); };
    o.hooks.shutdown = [this](platform::ShellContext&) { ++shutdowns; };
    server = std::make_unique<serve::Server>(std::move(o));
    // start() yields the port before the runner thread exists, so a client can be given the port
    // as soon as the constructor returns. run() then occupies that thread until shutdown.
    port = *server->start();
    runner = std::thread([this] { server->run(); });
  }
  // The request makes run() return; without it the join would wait forever. The runner must be
  // joinable here, which a test that joins it earlier has to restore.
  ~Served() {
    server->requestShutdown();
    runner.join();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers auth() const { return {{"X-Velmora-Token", token}}; }
};

// A client that speaks raw bytes, for what a well-behaved HTTP library never sends.
struct Raw {
  int fd = -1;
  explicit Raw(int port) : fd(loopback::dial(port)) {}
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  Raw(const Raw&) = delete;
  // Leaves -1 in the source so that its destructor closes nothing. The vectors of Raw depend on
  // this when they grow and move their elements.
  Raw(Raw&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // MSG_NOSIGNAL turns a write to a closed connection into a false result; otherwise SIGPIPE could
  // end the whole test process.
  bool send(std::string_view bytes) const { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
  // What arrives within `limit`, up to the peer's end; "" when nothing.
  std::string read(std::chrono::milliseconds limit) const {
    // Splits milliseconds into seconds and microseconds: 200 ms becomes 0 and 200000. The timeout
    // applies to each recv, so it starts again after bytes arrive.
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    // The peer's end (0) and a timeout or error (-1) both stop the loop, and whatever came before
    // is returned.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
  }
  // True when the server has ended the connection (end of stream or reset) within `limit`.
  bool closedWithin(std::chrono::milliseconds limit) const {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return true;
      // EAGAIN or EWOULDBLOCK means the timeout ran out with the connection still up. Another
      // error, such as a reset, counts as closed.
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
};

TEST(ServeTest, AnswersThePageAndItsAssets) {
  Served s;
  auto c = s.client();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>Velmora</title>"), std::string::npos);
  EXPECT_NE(page->body.find(R"(<div id="app"></div>)"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (size_t i = 0; i < assets::kFileCount; ++i) {
    auto a = c.Get(assets::kFiles[i].path);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << assets::kFiles[i].path;
    EXPECT_EQ(a->body.size(), assets::kFiles[i].size);
  }
  EXPECT_EQ(c.Get("/assets/../CMakeLists.txt")->status, 404);
  EXPECT_EQ(c.Get("/nothing")->status, 404);
}

TEST(ServeTest, RefusesWrongTokenHostAndOriginWithoutCors) {
  Served s;
  auto c = s.client();
  const std::string body = R"({"object":"App","method":"Nothing","args":[]})";
  const std::string self = "http://127.0.0.1:" + std::to_string(s.port);
  // Accepted are the token alone, the server's own origin, and localhost with the right port. A
  // token with one extra character must fail, so a matching prefix is not enough. The host needs
  // its port, and the text "null" as an origin is refused like a foreign one.
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {s.auth(), 200},
      {{{"X-Velmora-Token", s.token}, {"Origin", self}}, 200},
      {{{"X-Velmora-Token", s.token}, {"Host", "localhost:" + std::to_string(s.port)}}, 200},
      {{}, 403},
      {{{"X-Velmora-Token", std::string(32, '0')}}, 403},
      {{{"X-Velmora-Token", s.token + "0"}}, 403},
      {{{"X-Velmora-Token", s.token}, {"Host", "evil.example:" + std::to_string(s.port)}}, 403},
      {{{"X-Velmora-Token", s.token}, {"Host", "127.0.0.1"}}, 403},
      {{{"X-Velmora-Token", s.token}, {"Origin", "http://evil.example"}}, 403},
      {{{"X-Velmora-Token", s.token}, {"Origin", "null"}}, 403},
      {{{"X-Velmora-Token", s.token}, {"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& cs : cases) {
    auto r = c.Post("/bridge/call", cs.headers, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status);
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
  // Repeated headers: a checker that reads only the first would let the second through.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  const std::string call = "POST /bridge/call HTTP/1.1\r\nX-Velmora-Token: " + s.token + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n";
  // The shared request head has no Host line, so each entry supplies its own. The empty last entry
  // therefore tests a request without any Host.
  for (const std::string& extra : {host + "Host: evil.example\r\n", host + "Origin: " + self + "\r\nOrigin: http://evil.example\r\n",
                                   host + "X-Velmora-Token: " + s.token + "\r\n", std::string()}) {
    Raw raw(s.port);
    ASSERT_TRUE(raw.send(call + extra + "\r\n" + body));
    EXPECT_TRUE(raw.read(5s).starts_with("HTTP/1.1 403 ")) << extra;
  }
  auto page = c.Get("/", {{"Host", "rebind.example:" + std::to_string(s.port)}});
  EXPECT_EQ(page->status, 403) << "a rebound name must not read the page either";
  // A browser sends this preflight before a cross-origin POST with a custom header. Refusing it
  // without an allow header stops the real call from being sent.
  auto pre = c.Options("/bridge/call", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 403);
  EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin"));
}

TEST(ServeTest, OversizeAndMalformedBodiesGetClearAnswers) {
  Served s;
  auto c = s.client();
  // Over HTTP the size limit shows as status 413, with the same JSON error that handleCall gives.
  auto big = c.Post("/bridge/call", s.auth(), std::string(bridge::kMaxRequestBytes + 10, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(json::parse(big->body), (json{{"ok", false}, {"error", "请求过大"}}));
  auto bad = c.Post("/bridge/call", s.auth(), "{nope", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::parse(bad->body), (json{{"ok", false}, {"error", "请求不是 JSON 对象"}}));
}

TEST(ServeTest, CallsOverlap) {
  Served s;
  std::promise<void> secondArrived;
  auto arrived = secondArrived.get_future().share();
  // This call can succeed only while another one is being served. If calls ran one at a time, it
  // would give up after 10 s and its failure would let the queue move on, so the test fails
  // instead of hanging.
  s.registry.bind("App", "WaitForSecond", [arrived]() -> Result<std::string> {
    if (arrived.wait_for(10s) != std::future_status::ready) return fail("没有并发");
    return std::string("first");
  });
  s.registry.bind("App", "Second", [&secondArrived]() {
    // A promise can be set once, so this method may be called a single time.
    secondArrived.set_value();
    return std::string("second");
  });
  auto first = std::async(std::launch::async, [&] {
    return s.client().Post("/bridge/call", s.auth(), R"({"object":"App","method":"WaitForSecond"})", "application/json");
  });
  std::this_thread::sleep_for(100ms);
  auto second = s.client().Post("/bridge/call", s.auth(), R"({"object":"App","method":"Second"})", "application/json");
  auto r1 = first.get();
  ASSERT_TRUE(r1);
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(r1->body)["result"], "first");
  EXPECT_EQ(json::parse(second->body)["result"], "second");
}

TEST(ServeTest, EventsReachTheStreamAndVisibilityIsMinimised) {
  Served s;
  std::promise<std::string> got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto c = s.client();
    std::string buf;
    c.Get("/bridge/events", s.auth(), [&](const char* data, size_t n) {
      buf.append(data, n);
      // Accepts a data line at the start of the buffer or after a blank line. Chunks can split an
      // event anywhere, so the buffer grows until the closing blank line is there too.
      if (buf.find("\n\ndata: ") != std::string::npos || buf.starts_with("data: ")) {
        auto end = buf.find("\n\n", buf.find("data: "));
        if (end != std::string::npos) {
          // Skips the 6 characters of "data: ". For "data: {}" and a blank line, the start is 0
          // and the end is 8, which leaves the 2 characters "{}".
          got.set_value(buf.substr(buf.find("data: ") + 6, end - buf.find("data: ") - 6));
          done = true;
          // Returning false cancels the request, so the Get returns and the promise is not set a
          // second time.
          return false;
        }
      }
      return true;
    });
  });
  // Keep emitting until the stream has subscribed.
  auto fut = got.get_future();
  // Tries for up to 100 x 50 ms, about 5 seconds. Repeated events do no harm because the reader
  // stops at the first.
  for (int i = 0; i < 100 && fut.wait_for(50ms) != std::future_status::ready; ++i) {
    s.server->context().emit("pro:node-test", json{{"done", 1}, {"text", "节点"}});
  }
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(json::parse(fut.get()), (json{{"name", "pro:node-test"}, {"data", {{"done", 1}, {"text", "节点"}}}}));
  reader.join();

  auto& ctx = s.server->context();
  EXPECT_TRUE(ctx.isMinimised()) << "no page has said it is visible";
  auto c = s.client();
  EXPECT_EQ(c.Post("/bridge/visibility", s.auth(), R"({"visible":true})", "application/json")->status, 200);
  EXPECT_FALSE(ctx.isMinimised());
  // A text is not a boolean, so this gets 400, and the next post lacks the token. Neither may
  // change the visibility set above.
  EXPECT_EQ(c.Post("/bridge/visibility", s.auth(), R"({"visible":"yes"})", "application/json")->status, 400);
  EXPECT_EQ(c.Post("/bridge/visibility", {}, R"({"visible":false})", "application/json")->status, 403);
  EXPECT_FALSE(ctx.isMinimised());
}

// Anyone on the machine can open connections without the token: trickled heads, idle sockets
// and many open event streams must not keep the page's calls from being answered.
TEST(ServeTest, SlowClientsAndEventStreamsNeverStarveCalls) {
  Served s;
  const std::string port = std::to_string(s.port);
  std::vector<Raw> slow, streams;
  // These heads stop after the request line and stay unfinished. With the 80 streams below, 280
  // connections are held while the calls are made.
  for (int i = 0; i < 200; ++i) {
    slow.emplace_back(s.port);
    ASSERT_TRUE(slow.back().send("POST /bridge/call HTTP/1.1\r\n"));
  }
  for (int i = 0; i < 80; ++i) {
    streams.emplace_back(s.port);
    ASSERT_TRUE(streams.back().send("GET /bridge/events HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Velmora-Token: " + s.token + "\r\n\r\n"));
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      // One byte per round keeps these sockets from looking idle. Results are ignored because the
      // server closes them along the way. The vector must not grow while this thread walks it.
      for (auto& r : slow) r.send("X");
      std::this_thread::sleep_for(300ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    auto r = s.client().Post("/bridge/call", s.auth(), R"({"object":"App","method":"Echo","args":["x",1,true]})", "application/json");
    ASSERT_TRUE(r) << "call " << i << " was not answered";
    EXPECT_EQ(json::parse(r->body)["ok"], true);
  }
  // A head that names a foreign host is refused at that line, before the head is complete.
  Raw early(s.port);
  ASSERT_TRUE(early.send("GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\n"));
  EXPECT_TRUE(early.read(3s).starts_with("HTTP/1.1 403 "));
  // Trickling does not buy time: the whole head has a limit of its own.
  for (auto& r : slow) EXPECT_TRUE(r.closedWithin(10s));
  trickling = false;
  trickle.join();
  EXPECT_EQ(streams.front().read(200ms).substr(0, 15), "HTTP/1.1 200 OK") << "streams stay open";
}

TEST(ServeTest, QuitAsksBeforeCloseThenShutsDown) {
  Served s;
  // Waits up to 2 seconds for the registry to open, the sign that the startup hook has run.
  for (int i = 0; i < 200 && !s.registry.isOpen(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.startups.load(), 1);
  s.server->context().quit();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.shutdowns.load(), 0) << "the before-close hook kept it open";
  s.keepOpen = false;
  s.server->context().quit();
  // Joins without requestShutdown, so this returns only if quit itself ended run().
  s.runner.join();
  EXPECT_EQ(s.shutdowns.load(), 1);
  EXPECT_FALSE(s.client().Get("/")) << "the server stops after shutdown";
  // The destructor joins runner again, and joining a finished, already joined thread throws. This
  // empty thread gives it something to join.
  s.runner = std::thread([] {});
}

}  // namespace
}  // namespace vlm
