// The account site behind the billing, support, notification and shared-line screens, and the
// desktop attention they raise: requests as the site expects them, answers read by the common
// pattern, and the few rules of their own (ledger flavours, default level, notice joining).
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/notices.hpp"
#include "fake_provider.hpp"
#include "legacy/attention.hpp"
#include "legacy/web_billing.hpp"
#include "legacy/web_shared.hpp"
#include "platform/fake/fake_shell.hpp"

namespace vlm {
namespace {

using testing::FakeProvider;
using testing::TempDir;

// The answers in this file are set for this host, and they are found whether a call is given
// "ignored" or an empty root, so the root argument of those calls does not choose the host.
const std::string kApi = "api.velmora.test";

// The app is declared after the provider and the directory it is built from, so it is created last
// and destroyed first. Keep that order when adding members.
struct Fixture {
  FakeProvider provider;
  TempDir dir;
  std::unique_ptr<App> app;
  Fixture() { app = App::NewApp({Paths{dir / "prog", dir / "data"}, "s", nullptr, [](int) {}, provider.settings()}); }
  LegacyApp& legacy() { return app->legacy(); }
  // Answers `body` on GET `path` and records the query the site saw.
  void get(const std::string& path, std::string body, std::string* query = nullptr) {
    // The handler outlives this call, so it holds its own copy of the body. It holds the query
    // only as a pointer, so the caller's string must live as long as requests can arrive. Setting
    // the same path again replaces the answer, and the tests count on that to change the site's
    // mind halfway.
    provider.on(kApi, "GET", path, [body, query](const httplib::Request& req, httplib::Response& res) {
      if (query) {
        *query = "";
        // The parameters are kept sorted by name and already decoded, so the recorded text does
        // not depend on the order in which the client wrote them.
        for (const auto& [k, v] : req.params) *query += k + "=" + v + ";";
      }
      res.set_content(body, "application/json");
    });
  }
};

TEST(WebLedgerTest, PagingDefaultsAndFlavours) {
  Fixture f;
  std::string query;
  f.get("/api/billing/records",
        R"({"success":true,"source":"new-service","records":[{"kind":"flex"},7,{"kind":"refund"}],"total":41.9,"page":1,"per_page":20})",
        &query);
  // Page 0 and size 0 go out as 1 and 20. In the answer, the entry 7 is dropped because it is no
  // object, and the total 41.9 is cut to 41.
  auto r = WebBillingRecords(f.legacy(), "ignored", 0, 0, "new-service");
  EXPECT_EQ(query, "page=1;per_page=20;source=new-service;");
  EXPECT_EQ(toJsonValue(r), (json{{"success", true}, {"message", ""}, {"records", {{{"kind", "flex"}}, {{"kind", "refund"}}}},
                                  {"total", 41}, {"page", 1}, {"per_page", 20}}));
  (void)WebBillingRecords(f.legacy(), "", 3, 5, "a b&c");
  EXPECT_EQ(query, "page=3;per_page=5;source=a b&c;");  // escaped on the way, decoded by the site

  // The new-service ledger insists on its flavour; another source is not looked at.
  f.get("/api/billing/records", R"({"success":true,"records":[]})");
  // The site reports success here but names no source, so the caller gets a failure with null
  // records and zeroed numbers instead of an empty page.
  EXPECT_EQ(toJsonValue(WebBillingRecords(f.legacy(), "", 1, 20, "new-service")),
            (json{{"success", false}, {"message", "当前服务暂不支持新服账单分页"}, {"records", nullptr}, {"total", 0}, {"page", 0},
                  {"per_page", 0}}));
  // The same answer passes when another source is asked for, which shows that the check depends on
  // the request and not on the answer alone.
  EXPECT_TRUE(WebBillingRecords(f.legacy(), "", 1, 20, "legacy").success);
  f.get("/api/billing/records", R"({"success":false,"message":"请先登录"})");
  // This answer names no source either, yet the site's own message wins: a reported failure is
  // passed on before the flavour is judged.
  EXPECT_EQ(WebBillingRecords(f.legacy(), "", 1, 20, "new-service").message, "请先登录");

  f.get("/api/recharge/history", R"({"success":true,"records":[{"asset":"USDT"}],"total":1})", &query);
  // Even with a record in the answer, a history that does not say it is merged is refused. The
  // request asked for the merged form with merged=1, and page -2 was raised to 1.
  EXPECT_EQ(WebRechargeHistory(f.legacy(), "", -2, 0).message, "当前服务暂不支持充值账单分页");
  EXPECT_EQ(query, "merged=1;page=1;per_page=20;");
  f.get("/api/recharge/history", R"({"success":true,"merged_history":true,"records":[{"asset":"USDT"}],"total":1})");
  auto recharge = WebRechargeHistory(f.legacy(), "", 1, 20);
  EXPECT_TRUE(recharge.success);
  EXPECT_EQ(recharge.records.size(), 1u);
}

TEST(WebNotificationTest, ItemsAndMarks) {
  Fixture f;
  std::string query;
  f.get("/api/notifications/latest",
        R"({"success":true,"latest_id":9,"unread":2,"items":[{"id":9.0,"title":"维护","level":""},{"id":8,"level":"critical","type":"server_replacement"},"x"]})",
        &query);
  // A negative starting id is raised to 0, and the limit of 10 is added by the call itself.
  json j = toJsonValue(WebUserMessages(f.legacy(), "", -5));
  EXPECT_EQ(query, "limit=10;since=0;");
  EXPECT_EQ(j["latest_id"], 9);
  ASSERT_EQ(j["items"].size(), 2u);
  // Absent texts become empty strings and the id 9.0 becomes 9. An empty level reads as "info",
  // while a level the site did set, such as "critical" below, is kept.
  EXPECT_EQ(j["items"][0], (json{{"id", 9}, {"type", ""}, {"title", "维护"}, {"message", ""}, {"level", "info"}, {"created_at", ""}}));
  EXPECT_EQ(j["items"][1]["level"], "critical");

  // Id 0 gets a fixed refusal text. No answer is set for such an id here, so the text does not
  // come from a handler of this test.
  EXPECT_EQ(toJsonValue(WebMarkMessageRead(f.legacy(), "", 0)), (json{{"success", false}, {"message", "invalid id"}}));
  f.provider.answer(kApi, "POST", "/api/notifications/12/read", 200, R"({"success":true})");
  EXPECT_TRUE(WebMarkMessageRead(f.legacy(), "", 12).success);
  f.provider.answer(kApi, "POST", "/api/notifications/read-all", 200, R"({"success":true,"message":"ok"})");
  EXPECT_EQ(WebMarkMessagesRead(f.legacy(), "").message, "ok");
}

TEST(WebSupportTest, ChatOpensReadsAndSends) {
  Fixture f;
  std::vector<std::string> sent;
  f.provider.answer(kApi, "POST", "/api/support/chat", 200, R"({"success":true})");
  f.get("/api/support/chat/messages", R"({"success":true,"chat":{"id":3},"messages":[{"id":1,"sender_type":"user","content":"hi"},null]})");
  f.provider.on(kApi, "POST", "/api/support/chat/messages", [&](const httplib::Request& req, httplib::Response& res) {
    // Only the content member is kept, which is enough to show that the blanks around the message
    // are gone before it is sent.
    sent.push_back(json::parse(req.body)["content"]);
    res.set_content(R"({"success":true})", "application/json");
  });
  auto chat = WebSendSupportMessage(f.legacy(), "", "  你好  ");
  EXPECT_EQ(sent, std::vector<std::string>{"你好"});
  // The answer to the sending POST holds nothing but success, so the chat and messages seen here
  // must come from the GET that reads them back. The null message is dropped.
  EXPECT_EQ(toJsonValue(chat), (json{{"success", true}, {"message", ""}, {"chat", {{"id", 3}}},
                                     {"messages", {{{"id", 1}, {"sender_type", "user"}, {"content", "hi"}}}}}));
  EXPECT_EQ(f.provider.hits(kApi, "POST", "/api/support/chat"), 1);

  f.provider.answer(kApi, "POST", "/api/support/chat", 200, R"({"success":false,"message":"客服不在线"})");
  // The messages route would still answer, but a chat that cannot be opened ends the call. Its
  // failure has just two members, unlike the ledger's, which lists its other members as null or
  // zero.
  EXPECT_EQ(toJsonValue(WebSupportChat(f.legacy(), "")), (json{{"success", false}, {"message", "客服不在线"}}));
  f.get("/api/support/faqs", R"({"success":true,"records":[{"question":"怎么充值"},3]})");
  // The nested braces build an array holding one object; the entry 3 was dropped.
  EXPECT_EQ(toJsonValue(WebSupportFaqs(f.legacy(), ""))["records"], (json{{{"question", "怎么充值"}}}));
}

TEST(NoticeTest, ToolbarNoticeTriesEachRootOnce) {
  Fixture f;
  // The service root and the root given are one: it is asked once, then the next one answers.
  f.provider.answer(kApi, "GET", "/api/client-notice", 200, R"({"success":true,"notice":null})");
  // A null notice counts as no notice, even though the site reports success.
  EXPECT_EQ(toJsonValue(WebBackendNotice(*f.app, "https://api.velmora.test")),
            (json{{"success", false}, {"message", "公告暂不可用"}, {"content", ""}}));
  EXPECT_EQ(f.provider.hits(kApi, "GET", "/api/client-notice"), 1);
  f.provider.answer("api2.velmora.test", "GET", "/api/client-notice", 200, R"({"success":true,"notice":" 第一行\r\n第二行\r第三行\n "})");
  auto r = WebBackendNotice(*f.app, "api2.velmora.test");
  // Each line break becomes two spaces, whether it is CRLF, a lone CR or a lone LF, and the ends
  // are trimmed. Replacing character by character would give one space for the lone CR.
  EXPECT_EQ(r.content, "第一行  第二行  第三行");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(f.provider.last("api2.velmora.test").get_header_value("User-Agent"), "Mozilla/5.0 Velmora/" + f.legacy().AppVersion());
}

TEST(NoticeTest, PlainNoticeFallsBackFromTheRawHost) {
  FakeProvider provider;
  Settings s = provider.settings();
  s.codeRawHost = "raw.velmora.test";
  s.updateCodeHost = "code.velmora.test";
  // Both names are routed to the fake provider by host and port, so the https addresses below can
  // be used as they are without any name lookup.
  for (const char* h : {"raw.velmora.test:443", "code.velmora.test:443"}) s.connectTo[h] = "127.0.0.1:" + std::to_string(provider.port());
  provider.answer("raw.velmora.test", "GET", "/n.txt", 404, "");
  provider.on("code.velmora.test", "GET", "/n.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(" 一\r\n二\n三\r ", "text/plain");
  });
  // The 404 from the raw host leads to the same path on the code host. The blanks around the
  // address are trimmed first.
  auto r = WebNotice(s, " https://raw.velmora.test/n.txt ");
  EXPECT_EQ(toJsonValue(r), (json{{"success", true}, {"message", "ok"}, {"content", "一  二  三"}}));
  EXPECT_EQ(provider.last("code.velmora.test").get_header_value("Accept"), "text/plain,text/*,*/*");

  provider.on("code.velmora.test", "GET", "/n.txt", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  // With both hosts failing, the message names the last address tried and its status, so 503 is
  // reported and not the earlier 404.
  EXPECT_EQ(WebNotice(s, "https://raw.velmora.test/n.txt").message, "https://code.velmora.test/n.txt HTTP 503");
  provider.answer("site.velmora.test", "GET", "/empty", 200, "  \r\n ");
  EXPECT_EQ(WebNotice(s, "https://site.velmora.test/empty").message, "notice content is empty");
  EXPECT_EQ(WebNotice(s, "  ").message, "notice url is empty");
}

TEST(SharedLinesTest, OverviewFillsPricesAndLatency) {
  Fixture f;
  f.get("/api/shared-servers", R"({"success":true,"ip_price_per_hour":0.02,
    "servers":[{"id":1,"probe_host":"-","public_ip":"127.0.0.9"},{"id":2,"latency_ms":30,"default_ip_price_per_hour":0.5},
               {"id":3},"junk"],
    "my_lines":[{"id":7},{"id":8,"latency_ms":12}],"my_mtproto_lines":[{"id":4},5]})");
  std::vector<std::string> probed;
  // The probe is asked once. Server 1 has "-" as probe host, so its public address is used; server
  // 2 brings its own latency, and server 3 has no address. The braces in the return value fix the
  // lambda's type to int64_t.
  json j = toJsonValue(WebSharedOverview(f.legacy(), "", [&](const std::string& host) {
    probed.push_back(host);
    return int64_t{41};
  }));
  EXPECT_EQ(probed, std::vector<std::string>{"127.0.0.9"});
  ASSERT_EQ(j["servers"].size(), 3u);
  EXPECT_EQ(j["servers"][0]["latency_ms"], 41);
  // The list-wide price fills in only where a server has none: server 1 takes 0.02, server 2 keeps
  // 0.5.
  EXPECT_EQ(j["servers"][0]["default_ip_price_per_hour"], 0.02);
  EXPECT_EQ(j["servers"][0]["default_traffic_price_per_gb"], nullptr);
  EXPECT_EQ(j["servers"][1]["latency_ms"], 30);
  EXPECT_EQ(j["servers"][1]["default_ip_price_per_hour"], 0.5);
  EXPECT_EQ(j["servers"][2]["latency_ms"], -1);  // no address to measure
  // The user's own lines are not probed. A missing latency is null here, whereas a server that
  // cannot be measured gets -1.
  EXPECT_EQ(j["my_lines"], (json{{{"id", 7}, {"latency_ms", nullptr}}, {{"id", 8}, {"latency_ms", 12}}}));
  EXPECT_EQ(j["my_mtproto_lines"], (json{{{"id", 4}}}));

  f.get("/api/shared-servers", R"({"success":false,"message":"未开通"})");
  EXPECT_EQ(toJsonValue(WebSharedOverview(f.legacy(), "")),
            (json{{"success", false}, {"message", "未开通"}, {"servers", nullptr}, {"my_lines", nullptr}, {"my_mtproto_lines", nullptr}}));

  // The line queries read their members whatever `success` says.
  f.get("/api/shared-servers/lines/5/sub-url/v2rayn", R"({"url":"https://sub.example/x"})");
  // An empty format asks for v2rayn. The answer has no success member, which reads as false, yet
  // its address is still returned as content.
  EXPECT_EQ(toJsonValue(WebLineSubURL(f.legacy(), "", 5, "")),
            (json{{"success", false}, {"message", ""}, {"content", "https://sub.example/x"}}));
  // The format is one encoded path segment: it never reaches another path with the session.
  f.get("/api/billing/balance", R"({"success":true,"url":"https://leak.example/balance"})");
  struct Case {
    std::string format;
    std::string target;  // the path the site saw; empty: no request
  };
  const Case cases[] = {
      {"clash", "/api/shared-servers/lines/5/sub-url/clash"},
      {"../../../../billing/balance", "/api/shared-servers/lines/5/sub-url/..%2F..%2F..%2F..%2Fbilling%2Fbalance"},
      {"a b?c#d&e%", "/api/shared-servers/lines/5/sub-url/a%20b%3Fc%23d%26e%25"},
      {"..", ""},
      {".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // Handlers are matched on the decoded path, so the raw format is used here, while the encoded
    // form is checked through the request's target. The two dot formats get a handler as well, so
    // that a request for them would be counted.
    f.provider.on(kApi, "GET", "/api/shared-servers/lines/5/sub-url/" + c.format, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true,"url":"https://sub.example/y"})", "application/json");
    });
    int before = f.provider.hits(kApi, "GET", "/api/shared-servers/lines/5/sub-url/" + c.format);
    auto r = toJsonValue(WebLineSubURL(f.legacy(), "", 5, c.format));
    EXPECT_EQ(f.provider.hits(kApi, "GET", "/api/billing/balance"), 0);
    if (c.target.empty()) {
      // Percent-encoding leaves dots as they are, so "." and ".." would still act as path steps.
      // They are therefore refused before a request is made, which the unchanged hit count shows.
      EXPECT_EQ(r, (json{{"success", false}, {"message", "订阅格式无效"}}));
      EXPECT_EQ(f.provider.hits(kApi, "GET", "/api/shared-servers/lines/5/sub-url/" + c.format), before);
    } else {
      EXPECT_EQ(f.provider.last(kApi).target, c.target);
      EXPECT_EQ(r, (json{{"success", true}, {"message", ""}, {"content", "https://sub.example/y"}}));
    }
  }
  f.get("/api/shared-servers/lines/5/sni-options", R"({"success":true,"changeable":true,"options":[{"sni":"a.test","port":443.7,"current":true},1]})");
  // The port 443.7 is cut to 443, and the entry 1 is dropped.
  EXPECT_EQ(toJsonValue(WebGetSniOptions(f.legacy(), "", 5))["options"], (json{{{"sni", "a.test"}, {"port", 443}, {"current", true}}}));
  EXPECT_EQ(toJsonValue(retiredLineOperation()), (json{{"success", false}, {"message", ""}}));
}

TEST(AttentionTest, ToastOnlyWhileMinimisedWithItsTextRules) {
  struct Case {
    std::string title, body, wantTitle, wantBody;
  } cases[] = {
      {"  ", " 线路维护 ", "Velmora", "线路维护"},
      {"通知", std::string(200, 'x'), "通知", std::string(160, 'x') + "..."},
      {"通知", std::string(160, 'y'), "通知", std::string(160, 'y')},
  };
  for (const auto& c : cases) {
    auto shown = toastText(c.title, c.body);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->first, c.wantTitle);
    // The comparison is wrapped in a plain truth check so that a failure prints the body's size
    // and not hundreds of repeated characters.
    EXPECT_TRUE(shown->second == c.wantBody) << c.body.size();
  }
  std::string wide;
  for (int i = 0; i < 161; ++i) wide += "维";  // counted in characters, not bytes
  // Each of these characters takes three bytes in UTF-8, so 161 of them are 483 bytes and the cut
  // falls after 480, on a character boundary.
  EXPECT_TRUE(toastText("", wide)->second == wide.substr(0, 160 * 3) + "...");
  // A blank title alone is replaced by the default, but with a blank body as well there is nothing
  // to show.
  EXPECT_FALSE(toastText(" ", "\t"));

  TempDir dir;
  LegacyApp legacy(Paths{dir / "prog", dir / "data"});
  ShowDesktopNotification(legacy, "t", "b");  // no window yet: nothing
  FlashTaskbarForMessage(legacy);
  platform::RecordingShell shell;
  legacy.setContext(&shell);
  ShowDesktopNotification(legacy, "t", "b");  // in view: the page's dialog is enough
  EXPECT_TRUE(shell.notifications().empty());
  shell.minimise();
  ShowDesktopNotification(legacy, "", "线路将于今晚维护");
  // Exactly one entry also shows that the two earlier calls were dropped and not held back until
  // the window was minimised.
  EXPECT_EQ(shell.notifications(), (std::vector<std::pair<std::string, std::string>>{{"Velmora", "线路将于今晚维护"}}));
  FlashTaskbarForMessage(legacy);
  StopTaskbarFlash(legacy);
  // The flash requested before the shell was attached left no trace; only the later start and stop
  // are recorded.
  EXPECT_EQ(shell.attention(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vlm
