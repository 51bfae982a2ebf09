#include <filesystem>
#include <thread>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/local_report.hpp"
#include "fake_provider.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_shell.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using testing::FakeProvider;
using testing::TempDir;

json nodeConfig(int port = 20880) {
  return json{{"inbounds", json::array({{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", port}}})},
              {"outbounds", json::array({{{"type", "vless"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", 1}}})}};
}

struct Fixture {
  FakeProvider provider;
  TempDir dir;
  platform::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  platform::RecordingShell shell;
  std::unique_ptr<App> app;
  Fixture() {
    std::filesystem::create_directories(dir / "prog/core");
    std::filesystem::create_symlink(FAKE_CORE, dir / "prog/core/velmora-new-core");
    AppEnv env{Paths{dir / "prog", dir / "data"}, "0123456789abcdef", &clock, [](int) {}, provider.settings()};
    app = App::NewApp(std::move(env));
    app->startup(shell);
    provider.on("check.velmora.test", "GET", "/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    provider.on("api.velmora.test", "POST", "/new-service/api/connection", [](const httplib::Request& req, httplib::Response& res) {
      auto body = json::parse(req.body);
      json config = body["node_id"] == "bad-port" ? nodeConfig(20881) : nodeConfig();
      res.set_content(json{{"config", config}, {"lease_until", 4102444800}}.dump(), "application/json");
    });
  }
  ~Fixture() { app->shutdown(shell); }
  bool scratchLeft() {
    for (const auto& e : std::filesystem::directory_iterator(dir / "data")) {
      if (e.path().filename().string().starts_with("report-tool-")) return true;
    }
    return false;
  }
  bool probeFolderLeft() {
    for (const auto& e : std::filesystem::directory_iterator(dir / "data")) {
      if (e.path().filename().string().starts_with("probe-")) return true;
    }
    return false;
  }
};

TEST(NodeTestTest, TestsEachNodeOnceThroughAPrivateCore) {
  Fixture f;
  auto r = f.app->TestNodes("tok", "reality", R"(["hk-1","bad-port","hk-1","hk-1"])");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].nodeID, "hk-1");
  EXPECT_TRUE((*r)[0].ok);
  EXPECT_EQ((*r)[1].nodeID, "bad-port");
  EXPECT_FALSE((*r)[1].ok);
  EXPECT_EQ((*r)[1].error, "未通过Google访问验证");
  auto events = f.shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "pro:node-test");
  EXPECT_EQ(events[0].data["node_id"], "hk-1");
  EXPECT_FALSE(events[0].data.contains("error"));
  EXPECT_FALSE(f.probeFolderLeft());
  EXPECT_EQ(f.provider.hits("check.velmora.test", "GET", "/generate_204"), 1);

  f.provider.on("check.velmora.test", "GET", "/generate_204",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("https://check.velmora.test/elsewhere"); });
  auto redirected = f.app->TestNodes("tok", "reality", R"(["hk-1"])");
  ASSERT_TRUE(redirected);
  EXPECT_FALSE((*redirected)[0].ok) << "a redirect is not a 204";
  EXPECT_FALSE(f.probeFolderLeft());
}

TEST(NodeTestTest, RefusesBadListsAndProtocols) {
  Fixture f;
  std::string hundred = "[", hundredOne;
  for (int i = 0; i < 100; ++i) hundred += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  hundredOne = hundred + ",\"x\"]";
  hundred += "]";
  EXPECT_EQ(f.app->TestNodes("tok", "reality", hundredOne).error().text, "线路列表无效或超过100条");
  for (const char* bad : {"", "{}", "[1]", "not json"}) {
    EXPECT_EQ(f.app->TestNodes("tok", "reality", bad).error().text, "线路列表无效或超过100条") << bad;
  }
  EXPECT_EQ(f.app->TestNodes("tok", "vmess", "[]").error().text, "协议无效");
  auto empty = f.app->TestNodes("tok", "hysteria2", "[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(f.shell.events().empty());
  f.provider.answer("api.velmora.test", "POST", "/new-service/api/connection", 403, R"({"error":"no"})");
  auto many = f.app->TestNodes("tok", "reality", hundred);
  ASSERT_TRUE(many) << "100 ids are accepted";
  EXPECT_EQ(many->size(), 100u);
}

TEST(BundleTest, HeaderAloneWithoutLogs) {
  Fixture f;
  std::filesystem::remove(f.dir / "data/events.jsonl");
  EXPECT_EQ(f.app->collectSupportDiagnostics(),
            "Velmora 2.1.9\n导出时间 2026-01-02T03:04:05Z\n会话 0123456789abcdef\n不包含密码、订阅链接或完整节点配置。\n核心运行：false\n");
}

TEST(BundleTest, TailsAreRepairedRedactedAndBounded) {
  Fixture f;
  std::filesystem::remove(f.dir / "data/events.jsonl");
  std::string log(10 << 20, 'x');
  std::string line = "\nuser mail me@example.com Authorization: Bearer abc.def \x1b[31mred\x1b[0m \xff\xfe end\n";
  log.replace(log.size() - line.size(), line.size(), line);
  ASSERT_TRUE(files::writeAtomic(f.dir / "data/core.log", log, 0600));
  std::string text = f.app->collectSupportDiagnostics();
  auto at = text.find("\n--- core.log ---\n");
  ASSERT_NE(at, std::string::npos);
  std::string section = text.substr(at);
  EXPECT_EQ(section.find("me@example.com"), std::string::npos);
  EXPECT_NE(section.find("[REDACTED_EMAIL]"), std::string::npos);
  EXPECT_NE(section.find("Authorization: [REDACTED] [REDACTED]"), std::string::npos);
  EXPECT_NE(section.find(" [31mred [0m \xEF\xBF\xBD end"), std::string::npos) << "escapes become spaces, bad bytes one U+FFFD";
  EXPECT_LT(section.size(), 131072u + 200u);
  EXPECT_GT(section.size(), 131000u);

  // Invalid bytes grow on repair: five such files exceed the bundle limit and are cut.
  std::string bad;
  for (int i = 0; i < 65536; ++i) bad += "\xff" "a";
  for (const char* name : {"events.jsonl.3", "events.jsonl.2", "events.jsonl.1", "events.jsonl", "core.log"}) {
    ASSERT_TRUE(files::writeAtomic(f.dir / (std::string("data/") + name), bad, 0600));
  }
  std::string cut = f.app->collectSupportDiagnostics();
  EXPECT_EQ(cut.size(), 1024u + std::string("\n[日志已限量截取]\n").size() + 920576u);
  EXPECT_TRUE(cut.starts_with("Velmora 2.1.9\n"));
  EXPECT_NE(cut.find("\n[日志已限量截取]\n"), std::string::npos);
}

TEST(BundleTest, RetriesSendTheSameBodyUntilConfirmed) {
  Fixture f;
  std::vector<std::string> bodies;
  int answer = 502;
  f.provider.on("api.velmora.test", "POST", "/new-service/api/diagnostics", [&](const httplib::Request& req, httplib::Response& res) {
    bodies.push_back(req.body);
    res.status = answer;
    res.set_content(answer == 200 ? R"({"ok":true,"report":{"id":"0123456789abcdef0123456789abcdef"}})" : R"({"error":"x"})",
                    "application/json");
  });
  EXPECT_EQ(f.app->UploadDiagnostics("", true).error().text, "请先登录后上报诊断日志");
  auto first = f.app->UploadDiagnostics("tok", true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "HTTP 502: x");
  f.app->Trace("ui.action", R"({"action":"between"})");  // the logs change meanwhile
  answer = 200;
  auto second = f.app->UploadDiagnostics("tok", true);
  ASSERT_TRUE(second) << second.error().text;
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]) << "a retry is byte-identical";
  json body = json::parse(bodies[0]);
  EXPECT_TRUE(bodies[0].ends_with("}\n"));
  EXPECT_EQ(body["client_version"], "2.1.9");
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["request_key"].get<std::string>().size(), 32u);
  EXPECT_EQ(toJsonValue(*second)["id"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(files::readAll(second->path).value_or(""), body["text"].get<std::string>());

  ASSERT_TRUE(f.app->UploadDiagnostics("tok", false));
  EXPECT_NE(json::parse(bodies[2])["request_key"], body["request_key"]) << "after a confirmation the next bundle is new";

  // Saved after the upload: what happened since is in it, not the uploaded bundle again.
  f.app->Trace("ui.action", R"({"action":"after-the-upload"})");
  f.shell.setSaveAnswer(std::string(f.dir / "saved.txt"));
  EXPECT_EQ(*f.app->SaveDiagnostics(), f.dir / "saved.txt");
  std::string saved = files::readAll(f.dir / "saved.txt").value_or("");
  EXPECT_NE(saved, json::parse(bodies[2])["text"].get<std::string>());
  EXPECT_NE(saved.find("after-the-upload"), std::string::npos) << saved;
  f.shell.setSaveAnswer(std::string());
  EXPECT_EQ(*f.app->SaveDiagnostics(), "") << "a cancelled dialog is no error";

  answer = 200;
  f.provider.on("api.velmora.test", "POST", "/new-service/api/diagnostics", [&](const httplib::Request& req, httplib::Response& res) {
    bodies.push_back(req.body);
    res.set_content(R"({"ok":true,"report":{"id":"NOT-HEX"}})", "application/json");
  });
  EXPECT_EQ(f.app->UploadDiagnostics("tok", false).error().text, "诊断服务未确认接收，请稍后重试");
  ASSERT_FALSE(f.app->UploadDiagnostics("other", false));
  EXPECT_NE(json::parse(bodies.back())["request_key"], json::parse(bodies[bodies.size() - 2])["request_key"])
      << "another token builds anew";
  std::string exported = *f.app->ExportDiagnostics();
  EXPECT_TRUE(files::readAll(exported).value_or("").starts_with("Velmora 2.1.9\n"));
}


TEST(LocalReportTest, SectionsRecordFailuresAndAreRedacted) {
  Fixture f;
  // Each tool is ended at its limit; a failing one keeps its output and says how it ended.
  ReportOptions o;
  o.toolLimit = std::chrono::milliseconds(300);
  o.tools = std::vector<platform::DiagnosticTool>{
      {"路由表", {"/bin/sh", {"-c", "echo default via 10.0.0.1; echo oops >&2; "
                                     "echo vless://0b5e4c1a-1111-2222-3333-444455556666@h:443 a.user@example.com; exit 3"}, {}}},
      {"网卡信息", {"/bin/sleep", {"30"}, {}}},
      {"缺失工具", {"/nonexistent/tool", {}, {}}},
  };
  std::string tail(20000, 'x');
  ASSERT_TRUE(files::writeAtomic(f.dir / "data/core.log", std::string(30000, '.') + tail, 0644));
  auto started = std::chrono::steady_clock::now();
  auto path = CollectDiagnosticLog(*f.app, o);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the hanging tool was ended";
  EXPECT_EQ(*path, f.dir / "prog/Velmora-diagnostic.txt");
  std::string r = files::readAll(*path).value_or("");
  EXPECT_TRUE(r.starts_with("Velmora 诊断日志 - 内网访问问题排查\n生成时间: ")) << r.substr(0, 200);
  EXPECT_NE(r.find("\n客户端版本: 2.1.9\n\n==== 客户端设置 ====\n模式: rule_v4 / 代理所有应用(TUN): false\n\n"
                   "==== 运行状态 ====\nsing-box Running: false\n\n"),
            std::string::npos);
  EXPECT_NE(r.find("==== 当前 sing-box 配置 (" + f.dir / "data/config.json" + ") ====\n(读取失败: "), std::string::npos);
  EXPECT_NE(r.find(") ====\n...(前面部分省略)...\n" + tail + "\n\n"), std::string::npos) << "exactly the last 20,000 bytes";
  EXPECT_NE(r.find("==== 路由表 ====\ndefault via 10.0.0.1\noops\n[REDACTED_LINK] [REDACTED_EMAIL]\n(退出状态: exit status 3)\n\n"),
            std::string::npos) << r;
  EXPECT_NE(r.find("==== 网卡信息 ====\n(退出状态: /bin/sleep did not finish within 300 ms)\n\n"), std::string::npos);
  EXPECT_NE(r.find("==== 缺失工具 ====\n(退出状态: "), std::string::npos);
  EXPECT_NE(r.find("==== 系统代理设置 ====\n存储: file:"), std::string::npos);
  EXPECT_NE(r.find("==== 环境代理变量 ===="), std::string::npos);
  EXPECT_FALSE(f.scratchLeft());

  // A short log is whole, without the marker; the core log's tail for the page is 12,000 bytes.
  ASSERT_TRUE(files::writeAtomic(f.dir / "data/core.log", std::string(15000, 'y'), 0644));
  o.tools = std::vector<platform::DiagnosticTool>{};
  r = files::readAll(*CollectDiagnosticLog(*f.app, o)).value_or("");
  EXPECT_NE(r.find(") ====\n" + std::string(15000, 'y') + "\n\n"), std::string::npos);
  EXPECT_EQ(r.find("前面部分省略"), std::string::npos);
  EXPECT_EQ(ReadLogs(f.app->legacy()), std::string(12000, 'y'));
  std::filesystem::remove(f.dir / "data/core.log");
  EXPECT_EQ(ReadLogs(f.app->legacy()), "");
}

TEST(LocalReportTest, ReportsAtTheSameTimeKeepTheirOwnToolOutput) {
  // Two program folders over one data folder, so that each report stays readable. The second
  // report's tool ends first; with one shared scratch file it took the first one's output away.
  Fixture f;
  auto other = App::NewApp(AppEnv{Paths{f.dir / "prog2", f.dir / "data"}, "0123456789abcdef", &f.clock, [](int) {},
                                  f.provider.settings()});
  auto options = [](const char* script) {
    ReportOptions o;
    o.tools = std::vector<platform::DiagnosticTool>{{"路由表", {"/bin/sh", {"-c", script}, {}}}};
    return o;
  };
  Result<std::string> first = fail(""), second = fail("");
  std::thread a([&] { first = CollectDiagnosticLog(*f.app, options("echo first-route; sleep 0.8")); });
  std::thread b([&] { second = CollectDiagnosticLog(*other, options("sleep 0.2; echo second-route")); });
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_NE(files::readAll(*first).value_or("").find("==== 路由表 ====\nfirst-route\n"), std::string::npos);
  EXPECT_NE(files::readAll(*second).value_or("").find("==== 路由表 ====\nsecond-route\n"), std::string::npos);
  EXPECT_FALSE(f.scratchLeft());
}

TEST(LocalReportTest, ProxyVariablesLoseTheirPasswords) {
  Fixture f;
  const std::pair<const char*, const char*> vars[] = {
      {"https_proxy", "http://alice:S3cretPw@127.0.0.1:3128"},
      {"HTTP_PROXY", "http://bob:Hunter2@proxy.corp.example:8080"},
      {"all_proxy", "carol:Pa55w0rd@10.0.0.1:1080"},  // no scheme: curl reads it as http://
      {"no_proxy", "localhost,127.0.0.1"},
  };
  for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  ReportOptions o;
  o.tools = std::vector<platform::DiagnosticTool>{};
  auto path = CollectDiagnosticLog(*f.app, o);
  for (const auto& [name, value] : vars) ::unsetenv(name);
  ASSERT_TRUE(path) << path.error().text;
  std::string r = files::readAll(*path).value_or("");
  for (const char* secret : {"S3cretPw", "Hunter2", "Pa55w0rd", "alice", "bob", "carol"}) {
    EXPECT_EQ(r.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(r.find("\nHTTP_PROXY=http://[REDACTED]@proxy.corp.example:8080\n"), std::string::npos) << r;
  EXPECT_NE(r.find("\nall_proxy=[REDACTED]@10.0.0.1:1080\n"), std::string::npos);
  EXPECT_NE(r.find("\nhttps_proxy=http://[REDACTED]@127.0.0.1:3128\n"), std::string::npos);
  EXPECT_NE(r.find("\nno_proxy=localhost,127.0.0.1\n"), std::string::npos);
}

TEST(LocalReportTest, AnUnwritableProgramFolderFallsBackToTheDataFolder) {
  FakeProvider provider;
  TempDir dir;
  platform::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  // A program folder under a plain file cannot be written, even by root.
  ASSERT_TRUE(files::writeAtomic(dir / "file", "", 0644));
  auto app = App::NewApp(AppEnv{Paths{dir / "file/prog", dir / "data"}, "0123456789abcdef", &clock, [](int) {}, provider.settings()});
  ReportOptions o;
  o.tools = std::vector<platform::DiagnosticTool>{};
  auto path = CollectDiagnosticLog(*app, o);
  ASSERT_TRUE(path) << path.error().text;
  EXPECT_EQ(*path, dir / "data/Velmora-diagnostic.txt");
  // Both places unwritable: the error names both attempts.
  auto none = App::NewApp(AppEnv{Paths{dir / "file/prog", dir / "file/data"}, "0123456789abcdef", &clock, [](int) {}, provider.settings()});
  auto r = CollectDiagnosticLog(*none, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("诊断日志写入失败（安装目录和数据目录都试过了）：")) << r.error().text;
}

}  // namespace
}  // namespace vlm
