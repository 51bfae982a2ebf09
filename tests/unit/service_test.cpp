/*
 * Runs the whole app against a fake provider and checks how it reaches its service: which root
 * addresses it accepts, which requests it lets through, and how it answers, fails over and signs
 * in. A test first tells the provider what to answer for a host, method and path, then calls the
 * app, then looks at the result, the provider's hit counts and the files in the data folder. The
 * hit counts matter as much as the results, since they show which hosts were asked and which were
 * left alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/app.hpp"
#include "app/gateway.hpp"
#include "fake_provider.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using testing::FakeProvider;
using testing::TempDir;

// The provider is declared first and the app last, so the app is destroyed before the provider and
// the folder it works with.
struct Fixture {
  FakeProvider provider;
  TempDir dir;
  std::unique_ptr<App> app;

  explicit Fixture(std::function<void(Settings&)> tweak = {}) {
    Settings s = provider.settings();
    if (tweak) tweak(s);
    app = App::NewApp({Paths{dir / "prog", dir / "data"}, "0011223344556677", nullptr, [](int) {}, s});
  }
  // A missing event file reads as empty text, so a search in it simply finds nothing.
  std::string events() const { return files::readAll(dir / "data/events.jsonl").value_or(""); }
  bool exists(const std::string& name) const { return files::fileSize(dir / name) >= 0; }
};

TEST(ServiceRootTest, Validation) {
  // An empty want means that the text is refused.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Api.Velmora.TEST  ", "https://Api.Velmora.TEST"},
      {"https://api.velmora.test/", "https://api.velmora.test"},
      {"HTTPS://api.velmora.test", "https://api.velmora.test"},
      {"https://api.velmora.test//", "https://api.velmora.test"},
      {"http://api.velmora.test", ""},
      {"https://api.velmora.test:8443", ""},
      {"https://api.velmora.test/new-service", ""},
      {"api.velmora.test/path", ""},
      {"https://user:pw@api.velmora.test", ""},
      {"https://api.velmora.test?x=1", ""},
      {"https://api.velmora.test#f", ""},
      {"", ""},
      {"https://", ""},
  };
  // The scheme is lower-cased or added, but the host keeps its letter case. Trailing slashes are
  // dropped, while a real path, a port, credentials, a query or a fragment refuses the whole text
  // instead of being cut off.
  for (const auto& c : cases) EXPECT_EQ(validAPIRoot(c.in), c.want) << c.in;
}

TEST(ServiceRootTest, SavedRootIsReadAtStart) {
  for (auto [saved, want] : std::vector<std::pair<std::string, std::string>>{
           {"  saved.velmora.test  ", "https://saved.velmora.test"},
           {"saved.velmora.test/path", "https://api.velmora.test"},
           {"", "https://api.velmora.test"}}) {
    FakeProvider provider;
    TempDir dir;
    // The file must exist before NewApp, because the saved root is taken up at start. An unusable
    // or empty one leaves the root from the settings in force.
    ASSERT_TRUE(files::makeDirs(dir / "data", 0700));
    ASSERT_TRUE(files::writeAtomic(dir / "data/pro-api-root.txt", saved, 0600));
    auto app = App::NewApp({Paths{dir / "prog", dir / "data"}, "s", nullptr, [](int) {}, provider.settings()});
    EXPECT_EQ(app->GetAPIRoot(), want) << saved;
  }
}

TEST(GatewayTest, RefusesPathsAndMethodsOffTheList) {
  Fixture f;
  // Path and method are judged as a pair and exactly: state is accepted with GET in the tests
  // below, but refused here with POST and with a lower-case get.
  for (auto [path, method] : std::vector<std::pair<std::string, std::string>>{
           {"state", "POST"}, {"state", "get"}, {"admin", "GET"}, {"../login", "POST"}, {"", "GET"}}) {
    auto r = f.app->Request(path, method, "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "仅允许新服接口");
  }
  EXPECT_EQ(f.provider.hits("api.velmora.test", "GET", "/new-service/api/state"), 0);
  // A refused request is still traced, with status 0 because no HTTP answer exists.
  EXPECT_NE(f.events().find(R"({"detail":{"duration_ms":)"), std::string::npos);
  EXPECT_NE(f.events().find(R"("path":"state","result":"failed","status":0},"event":"api.request")"), std::string::npos)
      << f.events();
}

TEST(GatewayTest, AnswersAndErrorForms) {
  Fixture f;
  struct Case {
    int status;
    std::string body;
    std::string ok;     // expected text on success
    std::string error;  // expected error otherwise
  } cases[] = {
      {200, R"({"b":1.0,"a":"x","_api_root":"https://evil.test","n":12345678901234567890})", R"({"_api_root":"https://api.velmora.test","a":"x","b":1,"n":12345678901234567000})", ""},
      {200, R"([1,2.50,"x"])", R"([1,2.50,"x"])", ""},
      {201, R"( {"ok":true} )", R"({"_api_root":"https://api.velmora.test","ok":true})", ""},
      {403, R"({"error":"余额不足"})", "", "HTTP 403: 余额不足"},
      {403, "<html>denied</html>", "", "HTTP 403: 新服请求失败"},
      {401, R"({"error":""})", "", "HTTP 401: 新服请求失败"},
      {404, R"({"error":["x"]})", "", "HTTP 404: 新服请求失败"},
  };
  // One app serves all cases; each answer call replaces the one before it for the same path.
  for (const auto& c : cases) {
    f.provider.answer("api.velmora.test", "GET", "/new-service/api/state", c.status, c.body);
    auto r = f.app->Request("state", "GET", "", "tok");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << " -> " << r.error().text;
      // An object is decoded and written again: keys are sorted, 1.0 becomes 1, the 20-digit
      // number is rounded to double precision, and a root named by the service is overwritten with
      // the one really used. An array has no place for the root and comes back unchanged, 2.50
      // included.
      EXPECT_EQ(*r, c.ok);
    } else {
      ASSERT_FALSE(r) << c.body;
      // The service's text is used only if error is a non-empty string; otherwise a general text
      // follows the status.
      EXPECT_EQ(r.error().text, c.error);
    }
  }
  // Fetching the domain lists is the first visible step of a failover, so 0 hits mean that none
  // was begun.
  EXPECT_EQ(f.provider.hits("lists.velmora.test", "GET", "/one.txt"), 0) << "a 4xx never fails over";
}

TEST(GatewayTest, SendsTheServiceHeaders) {
  Fixture f;
  f.provider.answer("api.velmora.test", "POST", "/new-service/api/stop", 200, "{}");
  ASSERT_TRUE(f.app->Request("stop", "POST", "{}", "tok-1"));
  auto req = f.provider.last("api.velmora.test");
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req.get_header_value("User-Agent"), "Mozilla/5.0 Velmora/2.1.9");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(req.body, "{}");

  f.provider.answer("api.velmora.test", "GET", "/new-service/api/state", 200, "{}");
  ASSERT_TRUE(f.app->Request("state", "GET", "", ""));
  req = f.provider.last("api.velmora.test");
  EXPECT_FALSE(req.has_header("Authorization")) << "an empty token sends no Authorization header";
  // The content type is sent even though this GET has no body.
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
}

TEST(FailoverTest, NothingReachableGivesTheTextAndWritesNoCache) {
  Fixture f;
  // A 502 starts a failover, but no candidates are available: the provider has no list to give and
  // there is no cached one.
  f.provider.answer("api.velmora.test", "GET", "/new-service/api/state", 502, "bad gateway");
  auto r = f.app->Request("state", "GET", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "无法连接新服，请检查网络后重试");
  EXPECT_FALSE(f.exists("data/api-domains.json"));
  // Both list addresses are tried, each once, before the app gives up.
  EXPECT_EQ(f.provider.hits("lists.velmora.test", "GET", "/one.txt"), 1);
  EXPECT_EQ(f.provider.hits("lists.velmora.test", "GET", "/two.txt"), 1);
}

TEST(FailoverTest, AReasonTheServiceGaveOnEveryRootIsTheAnswer) {
  Fixture f;
  // The status alone would lead to the general text about the connection. Because the failing
  // answer carried a reason, that reason is what the user sees, and the root stays as it was.
  f.provider.answer("api.velmora.test", "POST", "/new-service/api/connection", 503, R"({"error":"节点配置暂不可用"})");
  auto r = f.app->Request("connection", "POST", R"({"protocol":"reality","node_id":"jp-1"})", "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "HTTP 503: 节点配置暂不可用");
  EXPECT_EQ(f.app->GetAPIRoot(), "https://api.velmora.test");
}

TEST(FailoverTest, MovesToTheFirstHealthyTestCandidateAndCachesTheList) {
  Fixture f;
  f.provider.answer("api.velmora.test", "GET", "/new-service/api/state", 500, "{}");
  ASSERT_TRUE(files::makeDirs(f.dir / "data", 0700));
  // Cached entries may be bare hosts or full roots; both forms are put in to see that they are
  // handled alike.
  ASSERT_TRUE(files::writeAtomic(f.dir / "data/api-domains.json", R"(["b1.velmora.test","https://api.velmora.test"])", 0600));
  // Entries are separated by bars and trimmed. The one with a space and a path is dropped, and the
  // 404 for the second list does not spoil the first.
  f.provider.answer("lists.velmora.test", "GET", "/one.txt", 200, " b2.velmora.test | bad host/x |b1.velmora.test|b3.velmora.test");
  f.provider.answer("lists.velmora.test", "GET", "/two.txt", 404, "");
  f.provider.healthy("b1.velmora.test", "production");  // healthy, but not ours: skipped
  f.provider.healthy("b2.velmora.test");
  f.provider.answer("b2.velmora.test", "GET", "/new-service/api/state", 503, "{}");  // healthy, then fails
  f.provider.healthy("b3.velmora.test");
  f.provider.answer("b3.velmora.test", "GET", "/new-service/api/state", 200, R"({"nodes":[]})");

  // The candidates are tried in order: b1 is healthy but in the wrong environment, the current
  // root has just failed, b2 passes the health check and then answers 503, and b3 finally answers.
  auto r = f.app->Request("state", "GET", "", "");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, R"({"_api_root":"https://b3.velmora.test","nodes":[]})");
  EXPECT_EQ(f.app->GetAPIRoot(), "https://b3.velmora.test");
  EXPECT_EQ(f.provider.hits("b1.velmora.test", "GET", "/new-service/health"), 1) << "repeated candidates are probed once";
  EXPECT_EQ(f.provider.hits("api.velmora.test", "GET", "/new-service/health"), 0) << "the failing root is not probed";
  // The cache keeps its old entries as they were written and appends the fetched ones as full
  // roots. b1 is therefore listed twice, in two forms, although it was probed once.
  EXPECT_EQ(files::readAll(f.dir / "data/api-domains.json").value_or(""),
            R"(["b1.velmora.test","https://api.velmora.test","https://b2.velmora.test","https://b1.velmora.test","https://b3.velmora.test"])");
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "data/api-domains.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(f.events().find(R"({"detail":{"result":"ok"},"event":"domain.failover")"), std::string::npos);

  // Later requests start with the new root.
  ASSERT_TRUE(f.app->Request("state", "GET", "", ""));
  // One hit from the failover and one from this call: the new root is used directly.
  EXPECT_EQ(f.provider.hits("b3.velmora.test", "GET", "/new-service/api/state"), 2);
}

TEST(FailoverTest, MalformedOrOversizedAnswersFailOver) {
  // Nested 100,000 deep (200 KB): re-encoding it recursed once per level and ended the process.
  const std::string deep = R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The third body is valid JSON after 600 KiB of spaces, so only its size can make it fail; the
  // fourth is much smaller and fails by its depth.
  for (std::string body : {std::string(""), std::string("not json"), std::string(600 * 1024, ' ') + "{}", deep}) {
    // A new fixture for each body starts the hit counts from 0.
    Fixture f;
    f.provider.answer("api.velmora.test", "GET", "/new-service/api/state", 200, body);
    auto r = f.app->Request("state", "GET", "", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "无法连接新服，请检查网络后重试");
    EXPECT_EQ(f.provider.hits("lists.velmora.test", "GET", "/one.txt"), 1) << body.size();
  }
  Fixture f;
  // The redirect leads to another host, and the hit count below shows that the request was not
  // repeated there.
  f.provider.on("api.velmora.test", "GET", "/new-service/api/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("https://api2.velmora.test/new-service/api/state");
  });
  EXPECT_EQ(f.app->Request("state", "GET", "", "").error().text, "无法连接新服，请检查网络后重试");
  EXPECT_EQ(f.provider.hits("api2.velmora.test", "GET", "/new-service/api/state"), 0) << "redirects are refused";
}

TEST(SetAPIRootTest, ValidatesThenChecksHealth) {
  Fixture f;
  // The port is refused when the text is checked, with a different message from the one for a
  // failed health check.
  EXPECT_EQ(f.app->SetAPIRoot("https://api2.velmora.test:444").error().text, "请输入不含路径、端口及凭据的HTTPS根域名");
  EXPECT_EQ(f.app->SetAPIRoot("nohost.velmora.test").error().text, "根域名健康检查失败");
  // A usable service needs both ok set to true and a good status: this answer lacks the first, and
  // the next one, a 500 with ok true, lacks the second.
  f.provider.answer("api2.velmora.test", "GET", "/new-service/health", 200, R"({"ok":false})");
  EXPECT_EQ(f.app->SetAPIRoot("api2.velmora.test").error().text, "该域名未提供有效的新服服务");
  f.provider.answer("api2.velmora.test", "GET", "/new-service/health", 500, R"({"ok":true})");
  EXPECT_EQ(f.app->SetAPIRoot("api2.velmora.test").error().text, "该域名未提供有效的新服服务");
  // After four refusals neither the saved file nor the root in use has changed.
  EXPECT_FALSE(f.exists("data/pro-api-root.txt"));
  EXPECT_EQ(f.app->GetAPIRoot(), "https://api.velmora.test");

  f.provider.healthy("api2.velmora.test", "production");  // any environment will do here
  auto set = f.app->SetAPIRoot(" api2.velmora.test/ ");
  ASSERT_TRUE(set) << set.error().text;
  EXPECT_EQ(f.app->GetAPIRoot(), "https://api2.velmora.test");
  // The normalised root is stored, without the typed blanks and slash and with no line feed.
  EXPECT_EQ(files::readAll(f.dir / "data/pro-api-root.txt").value_or(""), "https://api2.velmora.test");
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "data/pro-api-root.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LoginTest, SignsInToTheServiceThenTheSite) {
  Fixture f;
  // The body is compared as text, so the order of the two fields and the absence of spaces are
  // checked as well.
  f.provider.on("api.velmora.test", "POST", "/new-service/api/login", [](const httplib::Request& req, httplib::Response& res) {
    if (req.body == R"({"email":"demo@example.com","password":"demo-password-1"})") {
      res.set_content(R"({"token":"t1","email":"demo@example.com","legacy_success":"spoofed"})", "application/json");
    } else {
      res.status = 401;
      res.set_content(R"({"error":"邮箱或密码错误"})", "application/json");
    }
  });
  auto bad = f.app->Login("demo@example.com", "wrong");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "HTTP 401: 邮箱或密码错误");
  // A failed sign-in at the service ends the login; the site is not asked.
  EXPECT_EQ(f.provider.hits("api.velmora.test", "POST", "/api/auth/desktop-login"), 0);

  // The site is down (no route: 404 without message).
  auto down = f.app->Login("demo@example.com", "demo-password-1");
  // Failure at the site does not fail the login as a whole. It is only reported in the two legacy
  // fields.
  ASSERT_TRUE(down) << down.error().text;
  EXPECT_EQ((*down)["token"], "t1");
  EXPECT_EQ((*down)["_api_root"], "https://api.velmora.test");
  // The service's own legacy_success value is replaced by the real outcome.
  EXPECT_EQ((*down)["legacy_success"], false);
  EXPECT_EQ((*down)["legacy_message"], "HTTP 404");

  f.provider.answer("api.velmora.test", "POST", "/api/auth/desktop-login", 200, R"({"token":"site","user":{"id":1}})");
  auto ok = f.app->Login("demo@example.com", "demo-password-1");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["legacy_success"], true);
  EXPECT_EQ((*ok)["legacy_message"], "登录成功");
  std::string ev = f.events();
  EXPECT_NE(ev.find(R"({"detail":{"legacy_success":true},"event":"login.finish")"), std::string::npos);
  // The event file records the outcome, but neither the email nor the password.
  EXPECT_EQ(ev.find("demo@example.com"), std::string::npos);
  EXPECT_EQ(ev.find("demo-password-1"), std::string::npos);

  // These are valid JSON answers with status 200 but not objects, so they hold no token fields;
  // the login fails before the site is asked.
  for (const char* answer : {"[1]", "null", "\"text\""}) {
    f.provider.answer("api.velmora.test", "POST", "/new-service/api/login", 200, answer);
    // Earlier logins have already reached the site, so the check compares with the count so far
    // instead of 0.
    int before = f.provider.hits("api.velmora.test", "POST", "/api/auth/desktop-login");
    EXPECT_FALSE(f.app->Login("a@b.c", "p")) << answer;
    EXPECT_EQ(f.provider.hits("api.velmora.test", "POST", "/api/auth/desktop-login"), before) << answer;
  }
}

}  // namespace
}  // namespace vlm
