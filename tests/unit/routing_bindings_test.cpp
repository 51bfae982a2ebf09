/*
 * Calls the app's routing methods by name with JSON arguments, through the bridge registry, and
 * checks both the answers and what reaches the saved state. Each test builds a Bound, which starts
 * an app in its own temporary folder, registers its methods and opens the registry before the
 * first call. The second test also runs a local HTTP server on another thread, so that a
 * subscription can be saved, fetched and parsed twice.
 */
#include <httplib.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/bindings.hpp"
#include "test_support.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// Members are destroyed from last to first: the registry goes before the app whose methods it was
// given, and the folder goes last.
struct Bound {
  testing::TempDir dir;
  std::unique_ptr<App> app;
  bridge::Registry registry;
  Bound() {
    AppEnv env;
    env.paths = Paths{dir / "prog", dir / "data"};
    env.session = "0123456789abcdef";
    env.exitProcess = [](int) {};
    app = App::NewApp(std::move(env));
    registerBindings(registry, *app);
    registry.open();
  }
  Result<json> call(const char* method, json args = json::array()) { return registry.invoke("LegacyApp", method, args); }
};

TEST(RoutingBindingsTest, RuleListsThroughTheBridge) {
  Bound b;
  auto r = b.call("SaveRuleTexts", {"mail.example.com\nexample.com\nexample.net,example.org;", "Example.NET"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ((*r)["proxy_domains"], "example.com\nexample.org");
  EXPECT_EQ((*r)["direct_domains"], "example.net");
  std::string file = *files::readAll(b.app->legacy().paths().statePath());
  // In the file the separator is JSON's escape, a backslash followed by n, hence the raw string.
  EXPECT_NE(file.find(R"("proxy_domains": "example.com\nexample.org")"), std::string::npos) << file;
  EXPECT_NE(file.find(R"("direct_domains": "example.net")"), std::string::npos) << file;

  EXPECT_EQ(b.call("SetDomainRoute", {"example.com", "block"}).error().text, "unknown route");
  EXPECT_EQ(b.call("SetDomainRoute", {" ", "proxy"}).error().text, "domain is empty");
  EXPECT_EQ((*b.call("SetProxyAllApps", {true}))["proxy_all_apps"], true);
  EXPECT_FALSE(b.call("SetProxyAllApps", {"yes"}));  // a text is not a boolean

  EXPECT_EQ((*b.call("SetRoutingMode", {"global"}))["mode"], "global");
  // A mode must match exactly: neither a capital letter nor a trailing space is forgiven.
  for (const char* bad : {"Global", "rule", "", "rule_v4 "}) {
    EXPECT_EQ(b.call("SetRoutingMode", {bad}).error().text, "unknown routing mode") << bad;
  }
  EXPECT_EQ(b.app->legacy().LoadState().Mode, "global");  // a refused mode wrote nothing
}

TEST(RoutingBindingsTest, PastedSubscriptionGivesStableNodes) {
  const std::string list = "vless://id@a.example.com:443#Tokyo+1\r\nhy2://pw@b.example.com#Osaka\r\n";
  httplib::Server http;
  http.Get("/sub", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(crypto::base64(list), "text/plain");
  });
  int port = http.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until the server stops, so it needs its own thread; binding first
  // makes the port known here.
  std::thread thread([&] { http.listen_after_bind(); });
  while (!http.is_running()) std::this_thread::sleep_for(5ms);

  Bound b;
  EXPECT_EQ(b.call("ParseSelectedNodes").error().text, "no selected entry");
  auto saved = b.call("SaveEntry", {"http://127.0.0.1:" + std::to_string(port) + "/sub"});
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ((*saved)["entries"][0]["type"], "subscription");
  auto first = b.call("ParseSelectedNodes");
  auto second = b.call("ParseSelectedNodes");
  // Destroying a joinable thread ends the process, so the join comes before the ASSERTs below,
  // which may return early.
  http.stop();
  thread.join();
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  ASSERT_EQ(first->size(), 2u);
  // The plus sign in the link's fragment is decoded to a space.
  EXPECT_EQ((*first)[0]["tag"], "Tokyo 1");
  EXPECT_EQ((*first)[1]["tag"], "Osaka");
  EXPECT_EQ((*first)[1]["link"], "hy2://pw@b.example.com#Osaka");
  std::string id = (*first)[1]["id"];
  // 16 characters and the suffix -1 of the second node make 18.
  EXPECT_EQ(id.size(), 18u);
  EXPECT_EQ(id.substr(16), "-1");

  auto speed = b.call("GetRealtimeSpeed");
  ASSERT_TRUE(speed);
  EXPECT_TRUE((*speed)["up_kbs"].is_number());
  EXPECT_TRUE((*speed)["down_kbs"].is_number());
}

}  // namespace
}  // namespace vlm
