/*
 * Checks how the client talks to the web site: how it cleans up addresses, signs in, keeps the
 * site's cookie session and reads site-wide data such as domain lists. Most tests run an App
 * against a fake provider that answers for several host names, with files in a temporary
 * directory. A sign-in posts a signed body and records the login root, and later calls send the
 * cookie the site set. That session follows the service root when it moves and ends with a
 * sign-out or a refused sign-in. Answers must be set before the call that needs them, and setting
 * a path again replaces the earlier answer.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "fake_provider.hpp"
#include "legacy/web_client.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using testing::FakeProvider;
using testing::TempDir;

TEST(WebClientTest, NormalizeRootURL) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Site.Velmora.TEST/  ", "https://Site.Velmora.TEST"},
      {"HTTP://site.velmora.test///", "HTTP://site.velmora.test"},
      {"ftp://site.velmora.test", "https://ftp://site.velmora.test"},
      {"https://site.velmora.test:8443/", "https://site.velmora.test:8443"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRootURL(c.in), c.want) << c.in;
}

TEST(WebClientTest, FirstMapText) {
  // Keys are tried in the order given, not in the object's order. Missing, null, empty and "-"
  // values are passed over, found text is trimmed, and the number 12.0 reads as "12". A value that
  // is no object gives an empty string.
  json o = {{"probe_host", "-"}, {"public_ip", " 203.0.113.7 "}, {"empty", ""}, {"nil", nullptr}, {"n", 12.0}};
  EXPECT_EQ(firstMapText(o, {"probe_host", "public_ip"}), "203.0.113.7");
  EXPECT_EQ(firstMapText(o, {"missing", "nil", "empty", "n"}), "12");
  EXPECT_EQ(firstMapText(o, {"missing", "probe_host"}), "");
  EXPECT_EQ(firstMapText(json::array(), {"a"}), "");
}

struct Fixture {
  FakeProvider provider;
  TempDir dir;
  std::unique_ptr<App> app;
  std::vector<std::string> opened;
  Fixture() {
    app = App::NewApp({Paths{dir / "prog", dir / "data"}, "s", nullptr, [](int) {}, provider.settings()});
    // Addresses are recorded instead of being opened in a browser. The lambda holds a pointer to
    // this fixture, so the fixture must stay where it was built.
    app->legacy().setURLOpener([this](const std::string& url) -> Result<> {
      opened.push_back(url);
      return {};
    });
  }
  LegacyApp& legacy() { return app->legacy(); }
};

TEST(WebLoginTest, SignatureIsFixedWithinOneSecond) {
  Fixture f;
  std::vector<json> bodies;
  f.provider.on("site.velmora.test", "POST", "/api/auth/desktop-login", [&](const httplib::Request& req, httplib::Response& res) {
    bodies.push_back(json::parse(req.body));
    res.set_content("{}", "application/json");
  });
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
  // The clock reads the local variable by reference, so adding to it below moves the time the app
  // sees.
  f.legacy().setNow([&] { return t; });
  auto r1 = f.legacy().WebLogin("site.velmora.test", "demo@example.com", "pw");
  // Time is cut to whole seconds: 0.9 s later the stamp is still 1767323045, and a further 0.2 s
  // makes it 1767323046.
  t += std::chrono::milliseconds(900);
  f.legacy().WebLogin("site.velmora.test", "demo@example.com", "pw");
  t += std::chrono::milliseconds(200);
  f.legacy().WebLogin("site.velmora.test", "demo@example.com", "pw");
  ASSERT_EQ(bodies.size(), 3u);
  // The signed text is the user name, the password and the stamp, joined by bars.
  EXPECT_EQ(bodies[0]["sig"], crypto::hmacSha256Hex("test-secret", "demo@example.com|pw|1767323045"));
  // The whole bodies are compared, so nothing random may be added to the request without changing
  // this test.
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_NE(bodies[1]["sig"], bodies[2]["sig"]);
  EXPECT_EQ(bodies[2]["ts"], "1767323046");
  EXPECT_EQ(bodies[0]["username"], "demo@example.com");
  EXPECT_EQ(bodies[0]["remember"], true);
  EXPECT_TRUE(r1.success);
  // The site answered with an empty object, so the token is a stand-alone default and the user is
  // null; the sign-in still counts as a success.
  EXPECT_EQ(r1.token, "desktop-session");
  EXPECT_TRUE(r1.user.is_null());
  EXPECT_EQ(f.legacy().loginRoot(), "https://site.velmora.test");

  ::setenv("VLM_DESKTOP_LOGIN_SECRET", "  env-secret ", 1);
  f.legacy().WebLogin("site.velmora.test", "demo@example.com", "pw");
  ::unsetenv("VLM_DESKTOP_LOGIN_SECRET");
  // The variable was set after the app was built, so it is read at sign-in. It is trimmed and
  // takes precedence over the key used above. The clock has not moved since the third sign-in,
  // hence the same stamp.
  EXPECT_EQ(bodies.back()["sig"], crypto::hmacSha256Hex("env-secret", "demo@example.com|pw|1767323046"));
}

TEST(WebLoginTest, FailuresCarryTheSiteMessageOrStatus) {
  Fixture f;
  f.provider.answer("site.velmora.test", "POST", "/api/auth/desktop-login", 401, R"({"message":"密码错误"})");
  EXPECT_EQ(f.legacy().WebLogin("site.velmora.test", "a", "b").message, "密码错误");
  // With no message in the answer, the status itself becomes the text.
  f.provider.answer("site.velmora.test", "POST", "/api/auth/desktop-login", 502, "");
  auto r = f.legacy().WebLogin("site.velmora.test", "a", "b");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "HTTP 502");
  EXPECT_EQ(f.legacy().WebLogin("  ", "a", "b").message, "地址为空");
  EXPECT_FALSE(f.legacy().WebRegister("site.velmora.test", "a", "b", "b", "c", 1, "x", "y").success);
  // Registration fails without reaching the site, so the count must stay at zero.
  EXPECT_EQ(f.provider.hits("site.velmora.test", "POST", "/api/auth/register"), 0);
}

TEST(WebSessionTest, CookiesFollowTheServiceRootAfterAFailover) {
  Fixture f;
  // Only the first host ever sets a cookie. A signed-in answer from the second host can therefore
  // come only from a session that was carried over.
  f.provider.on("api.velmora.test", "POST", "/api/auth/desktop-login", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=s1; Path=/; HttpOnly; Secure");
    res.set_content(R"({"token":"x"})", "application/json");
  });
  auto balance = [](const httplib::Request& req, httplib::Response& res) {
    bool signedIn = req.get_header_value("Cookie").find("session=s1") != std::string::npos;
    res.set_content(signedIn ? R"({"success":true,"balance":{"amount":"1.50"}})" : R"({"success":false,"message":"未登录"})",
                    "application/json");
  };
  f.provider.on("api.velmora.test", "GET", "/api/billing/balance", balance);
  f.provider.on("api2.velmora.test", "GET", "/api/billing/balance", balance);
  ASSERT_TRUE(f.legacy().WebLogin(f.app->GetAPIRoot(), "a", "b").success);
  EXPECT_EQ(toJsonValue(f.legacy().WebBalance("ignored")),
            (json{{"success", true}, {"message", ""}, {"balance", {{"amount", "1.50"}}}}));

  // The service root moves; the site session moves with it.
  f.provider.healthy("api2.velmora.test");
  ASSERT_TRUE(f.app->SetAPIRoot("api2.velmora.test"));
  // The old root is passed on purpose. The call must still go to the new one, which the single hit
  // on the first host confirms below.
  auto moved = f.legacy().WebBalance("https://api.velmora.test");
  EXPECT_TRUE(moved.success) << moved.message;
  EXPECT_EQ(f.legacy().loginRoot(), "https://api2.velmora.test");
  EXPECT_EQ(f.provider.hits("api.velmora.test", "GET", "/api/billing/balance"), 1);
}

// The site answers as whoever its session cookie names. After a sign-out, and after a
// sign-in that the site refused, nothing of the earlier account's session may be sent.
TEST(WebSessionTest, SignOutAndTheNextSignInEndTheLastAccountsSiteSession) {
  Fixture f;
  f.provider.healthy("api.velmora.test");
  // Counts how many of the next sign-ins are answered with 500 and no cookie; at zero, sign-ins
  // succeed again.
  int refusals = 0;
  f.provider.on("api.velmora.test", "POST", "/api/auth/desktop-login", [&](const httplib::Request&, httplib::Response& res) {
    if (refusals > 0) {
      --refusals;
      res.status = 500;
      return;
    }
    res.set_header("Set-Cookie", "session=of-a; Path=/; HttpOnly; Secure");
    res.set_content(R"({"token":"x"})", "application/json");
  });
  f.provider.on("api.velmora.test", "GET", "/api/support/chat/messages", [](const httplib::Request& req, httplib::Response& res) {
    bool a = req.get_header_value("Cookie").find("session=of-a") != std::string::npos;
    res.set_content(a ? R"({"success":true,"messages":[{"content":"A's question"}]})" : R"({"success":false,"message":"请先登录"})",
                    "application/json");
  });
  // True only when the site recognises the first account's cookie. A request that fails outright
  // also gives false, which is why each case first asserts that this was true.
  auto chatOfA = [&] {
    auto r = f.legacy().webJSON("https://api.velmora.test", "GET", "/api/support/chat/messages", std::nullopt);
    return r && r->object.value("success", false);
  };
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"a sign-out the service took", [&] { f.provider.answer("api.velmora.test", "POST", "/new-service/api/logout", 200, "{}"); (void)f.app->Request("logout", "POST", "{}", "t"); }},
      {"a sign-out of a session the service had already ended",
       [&] { f.provider.answer("api.velmora.test", "POST", "/new-service/api/logout", 401, R"({"error":"expired"})"); (void)f.app->Request("logout", "POST", "{}", "t"); }},
      {"a next sign-in the site refused", [&] { refusals = 1; EXPECT_FALSE(f.legacy().WebLogin("https://api.velmora.test", "b", "pw").success); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(f.legacy().WebLogin("https://api.velmora.test", "a", "pw").success) << c.name;
    ASSERT_TRUE(chatOfA()) << c.name;
    c.end();
    EXPECT_FALSE(chatOfA()) << c.name;
    // The remembered login root is cleared together with the cookie.
    EXPECT_EQ(f.legacy().loginRoot(), "") << c.name;
  }
  // A sign-out the service failed leaves the user signed in, the site session with it.
  ASSERT_TRUE(f.legacy().WebLogin("https://api.velmora.test", "a", "pw").success);
  // A 401 above meant the session was already over and ended the site session too. A 403 is a
  // plain failure, so the cookie has to survive it.
  f.provider.answer("api.velmora.test", "POST", "/new-service/api/logout", 403, R"({"error":"busy"})");
  (void)f.app->Request("logout", "POST", "{}", "t");
  EXPECT_TRUE(chatOfA());
}

TEST(WebSiteTest, EnvelopeHealthListsAndPages) {
  Fixture f;
  f.provider.on("api.velmora.test", "GET", "/api/auth/antibot-config", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>maintenance</html>", "text/html");
  });
  EXPECT_EQ(f.legacy().WebAntibotConfig("x"), json::object());
  auto pw = f.legacy().WebChangePassword("x", "old", "new");
  EXPECT_FALSE(pw.success);
  EXPECT_EQ(pw.message, "") << "an HTML answer is an empty envelope";

  // Any host that answers is healthy, even one with no page at the path asked for; the next host
  // gives no usable answer and fails.
  EXPECT_EQ(f.legacy().WebHealthCheck("site.velmora.test"), "健康检查通过: https://site.velmora.test") << "404 counts";
  EXPECT_EQ(f.legacy().WebHealthCheck("nothere.velmora.test"), "健康检查失败，未找到可用响应");
  EXPECT_EQ(f.legacy().WebHealthCheck(""), "地址为空");

  // Entries are split at bars and trimmed, blank ones are skipped, and each is turned into a root
  // address with its letter case kept.
  f.provider.answer("lists.velmora.test", "GET", "/d1.txt", 200, "  one.velmora.test | |Two.velmora.test/|  ");
  auto list = f.legacy().FetchRemoteDomainList();
  EXPECT_TRUE(list.success);
  EXPECT_EQ(list.domains, (std::vector<std::string>{"https://one.velmora.test", "https://Two.velmora.test"}));
  EXPECT_EQ(files::readAll(f.dir / "data/domain-cache.json").value_or(""),
            R"({"domains":["https://one.velmora.test","https://Two.velmora.test"]})");
  // The first list now holds no entry and the second fails, so the result comes from the cache
  // file. That file was written by the successful fetch above, so the two steps must stay in this
  // order.
  f.provider.answer("lists.velmora.test", "GET", "/d1.txt", 200, " | ");
  f.provider.answer("lists.velmora.test", "GET", "/d2.txt", 500, "");
  auto cached = f.legacy().FetchRemoteDomainList();
  EXPECT_EQ(cached.message, "使用缓存域名列表");
  EXPECT_EQ(cached.domains.size(), 2u);

  ASSERT_TRUE(files::makeDirs(f.dir / "prog", 0755));
  // The first two entries become the same address once cleaned up, so only one is kept, and the
  // blank one is dropped.
  ASSERT_TRUE(files::writeAtomic(f.dir / "prog/client-config.json",
                                 R"({"domains":["site.velmora.test","https://site.velmora.test/",""]})", 0644));
  EXPECT_EQ(f.legacy().WebClientConfig().domains, std::vector<std::string>{"https://site.velmora.test"});
  ASSERT_TRUE(files::writeAtomic(f.dir / "prog/client-config.json", "broken", 0644));
  // A file that cannot be parsed is replaced by the three default addresses, both in the result
  // and on disk.
  auto repaired = f.legacy().WebClientConfig();
  EXPECT_EQ(repaired.domains.size(), 3u);
  EXPECT_EQ(files::readAll(f.dir / "prog/client-config.json").value_or(""),
            "{\n  \"domains\": [\n    \"https://api.velmora.test\",\n    \"https://api2.velmora.test\",\n    \"https://api3.velmora.test\"\n  ]\n}");

  EXPECT_TRUE(f.legacy().WebOpenSite("site.velmora.test", "auth/login").success);
  EXPECT_TRUE(f.legacy().WebOpenSite("https://site.velmora.test/", "  ").success);
  // A path without a leading slash is joined with one, and a blank path leads to the
  // shared-servers page.
  EXPECT_EQ(f.opened, (std::vector<std::string>{"https://site.velmora.test/auth/login", "https://site.velmora.test/shared-servers"}));

  f.provider.on("site.velmora.test", "GET", "/api/auth/captcha-image", [](const httplib::Request&, httplib::Response& res) {
    // The length is given because the data ends in a zero byte, which a plain C string would lose.
    // All five bytes encode to "iVBORwA="; four would give "iVBORw==".
    res.set_content(std::string("\x89PNG\0", 5), "image/png");
  });
  auto img = f.legacy().WebCaptchaImage("site.velmora.test");
  EXPECT_TRUE(img.success);
  EXPECT_EQ(img.content, "iVBORwA=");
}

}  // namespace
}  // namespace vlm
