/*
 * Drives the client's connect, renew, disconnect and crash paths end to end, with a scripted HTTP
 * provider, a settings key in memory, a clock set by hand and a fake core run as a child process.
 * Each test builds a Fixture, calls Connect, and judges the outcome by the returned text, Status,
 * the shared key and the files in the data folder. The fake core takes its behaviour from
 * environment variables, so these must be set before the call that starts it. Lease and exit
 * handling run beside the test, which is why such checks poll for a limited time.
 */
#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "app/app.hpp"
#include "app/connectivity.hpp"
#include "legacy/rules.hpp"
#include "fake_provider.hpp"
#include "platform/elevation.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_key.hpp"
#include "platform/fake/fake_shell.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::TempDir;

class NoInterfaces final : public platform::NetCounterSource {
 public:
  Result<std::vector<platform::InterfaceCounters>> read() override { return std::vector<platform::InterfaceCounters>{}; }
};

// Null asks for the valid default, while an empty array is kept as given: serviceConfig(nullptr,
// json::array()) has the usual inbound on 20880 and no outbound at all.
json serviceConfig(json inbounds = nullptr, json outbounds = nullptr) {
  if (inbounds.is_null()) inbounds = json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 20880}}});
  if (outbounds.is_null()) {
    outbounds = json::array({{{"type", "vless"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", 1}, {"uuid", "x"}}});
  }
  return json{{"inbounds", inbounds}, {"outbounds", outbounds}};
}

// Members go in reverse order, so `app` is destroyed first, while the provider, clock, interfaces
// and key it refers to still exist. The environment keeps pointers to `clock` and `interfaces` and
// a lambda holding `this`, so a new member the app uses belongs above `app`.
struct Fixture {
  FakeProvider provider;
  TempDir dir;
  platform::FakeClock clock{std::chrono::system_clock::now()};
  NoInterfaces interfaces;
  std::shared_ptr<platform::FakeKey> key = std::make_shared<platform::FakeKey>();
  platform::RecordingShell shell;
  std::unique_ptr<App> app;

  // `beforeStart` sees the data folder (made already) before the client starts on it.
  explicit Fixture(std::chrono::milliseconds watch = 10s, std::function<void(const std::filesystem::path&)> beforeStart = nullptr) {
    std::filesystem::create_directories(dir / "prog/core");
    std::filesystem::create_symlink(FAKE_CORE, dir / "prog/core/velmora-new-core");
    key->values["ProxyEnable"] = uint64_t(0);
    key->values["ProxyServer"] = std::string("10.0.0.9:3128");
    AppEnv env{Paths{dir / "prog", dir / "data"}, "s", &clock, [](int) {}, provider.settings()};
    env.interfaces = &interfaces;
    env.watchInterval = watch;
    env.openProxyStore = [this](const std::string&) -> Result<std::unique_ptr<platform::SettingsKey>> {
      return platform::openShared(key);
    };
    app = App::NewApp(std::move(env));
    if (beforeStart) {
      std::filesystem::create_directories(dir / "data");
      beforeStart(dir / "data");
    }
    // VLM_FAKE_CORE belongs to the whole process, and a test that stops at a failed ASSERT skips
    // its own unsetenv. Clearing it here keeps that mode from reaching this test's first Connect.
    app->startup(shell);
    ::unsetenv("VLM_FAKE_CORE");
    answer(serviceConfig());
    provider.on("check.velmora.test", "GET", "/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  }
  ~Fixture() { app->shutdown(shell); }

  // `leaseDelta` counts from the fake clock at the time of this call. At T, 60 gives T+60; the
  // same call after advance(30s) gives T+90; 0 gives a lease that is already over.
  void answer(const json& config, int64_t leaseDelta = 60, int status = 200) {
    int64_t lease = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count() + leaseDelta;
    provider.answer("api.velmora.test", "POST", "/new-service/api/connection", status,
                    json{{"config", config}, {"lease_until", lease}, {"node", "香港 01"}, {"node_id", ""}}.dump());
  }
  std::string events() const { return files::readAll(dir / "data/events.jsonl").value_or(""); }
  // The running core's pid, from the line it logs (0 when none came).
  pid_t corePid() const {
    // Tries 200 times, 10 ms apart, about 2 s in all, since the core writes its line in its own
    // time. The first match is taken, so the log must hold no line from an earlier core.
    pid_t pid = 0;
    for (int i = 0; i < 200 && pid == 0; ++i) {
      std::string log = files::readAll(dir / "data/core.log").value_or("");
      // The searched text is 14 characters long, so at + 14 is the first digit. A line read before
      // its digits are written gives 0 from atoi and is tried again.
      if (auto at = log.find("fake core pid "); at != std::string::npos) pid = std::atoi(log.c_str() + at + 14);
      if (pid == 0) std::this_thread::sleep_for(10ms);
    }
    return pid;
  }
  std::string server() { return std::get<std::string>(key->values["ProxyServer"]); }
  uint64_t enable() { return std::get<uint64_t>(key->values["ProxyEnable"]); }
};

TEST(ConnectTest, ConnectsThenDisconnectRestoresExactly) {
  Fixture f;
  auto r = f.app->Connect("tok", "reality", "hk-1");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "已连接 香港 01 · reality");
  EXPECT_EQ(f.server(), "127.0.0.1:20880");
  EXPECT_EQ(f.enable(), 1u);
  EXPECT_TRUE(f.app->Status().running);
  EXPECT_EQ(f.provider.last("api.velmora.test").body, R"({"protocol":"reality","node_id":"hk-1"})");

  json written = json::parse(*files::readAll(f.dir / "data/config.json"));
  ASSERT_EQ(written["inbounds"].size(), 2u);
  EXPECT_EQ(written["inbounds"][0]["listen_port"], 20880);
  EXPECT_EQ(written["inbounds"][1], (json{{"type", "mixed"}, {"tag", "new-repair-probe"}, {"listen", "127.0.0.1"}, {"listen_port", 20881}}));
  // The rule has to stand first: sing-box takes the first rule that matches, so the probe goes out
  // through the proxy whatever rules follow.
  EXPECT_EQ(written["route"]["rules"][0], (json{{"inbound", {"new-repair-probe"}}, {"outbound", "proxy"}}));
  EXPECT_EQ(written["outbounds"][0]["tag"], "proxy");
  EXPECT_NE(files::readAll(f.dir / "data/proxy-backup.json").value_or("").find(R"("Server":"10.0.0.9:3128")"), std::string::npos);
  GoogleProbe probe = f.app->ProbeGoogle();
  EXPECT_TRUE(probe.ok);
  EXPECT_EQ(probe.status, 204);
  EXPECT_NE(f.events().find(R"("running":true,"status":204},"event":"repair.google_probe")"), std::string::npos);

  // Connecting again while connected replaces the core at once: the old one frees the port.
  for (int i = 0; i < 3; ++i) {
    auto again = f.app->Connect("tok", "reality", "hk-1");
    ASSERT_TRUE(again) << again.error().text;
  }
  EXPECT_EQ(f.server(), "127.0.0.1:20880");

  ASSERT_TRUE(f.app->Disconnect());
  EXPECT_EQ(f.server(), "10.0.0.9:3128");
  EXPECT_EQ(f.enable(), 0u);
  EXPECT_FALSE(f.app->Status().running);
  EXPECT_EQ(toJsonValue(f.app->ProbeGoogle()), (json{{"ok", false}, {"status", 0}})) << "no connection, no probe";
  EXPECT_EQ(f.app->Status().node, "香港 01");
  // The fragments below match the raw line, so they rely on compact output with keys in
  // alphabetical order: detail before event, node_id before protocol before result.
  std::string ev = f.events();
  EXPECT_NE(ev.find(R"({"detail":{"node_id":"hk-1","protocol":"reality"},"event":"connect.begin")"), std::string::npos);
  EXPECT_NE(ev.find(R"("node_id":"hk-1","protocol":"reality","result":"ok","stage":"connected"},"event":"connect.finish")"), std::string::npos)
      << ev;
}

// Linux keeps one directory per live thread in /proc/self/task. The provider's threads are counted
// too, so only a difference between two counts means something.
size_t threadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

// Each started core has a watcher; a repair walks many connects, and every finished watcher
// kept its thread and stack until the program ended.
TEST(ConnectTest, ManyConnectsKeepNoFinishedWatcherThreads) {
  Fixture f;
  ASSERT_TRUE(f.app->Connect("tok", "reality", "hk-1"));
  const size_t before = threadCount();
  for (int i = 0; i < 15; ++i) {
    auto r = f.app->Connect("tok", "reality", "hk-1");
    ASSERT_TRUE(r) << i << ": " << r.error().text;
  }
  ASSERT_TRUE(f.app->Disconnect());
  // One thread of slack; a watcher kept for each of the 15 reconnects would put the count far
  // above it.
  EXPECT_LE(threadCount(), before + 1);
}

TEST(ConnectTest, RefusalsBeforeAnythingStarts) {
  Fixture f;
  // `lease` is the leaseDelta for answer(): 0 ends in the very second it is issued and must
  // already count as expired. A null config is sent as null and is refused with the same text. All
  // cases share one app, so a refusal must leave nothing that changes the next.
  struct Case {
    std::string protocol;
    json config;
    int64_t lease;
    std::string error;
  } cases[] = {
      {"vmess", serviceConfig(), 60, "不支持的协议"},
      {"reality", serviceConfig(), 0, "授权已过期，请刷新"},
      {"reality", nullptr, 60, "授权已过期，请刷新"},
      {"reality", serviceConfig(json::array({json{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", 20880}},
                                             json{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", 20881}}})),
       60, "入站配置不合法"},
      {"reality", serviceConfig(json::array({json{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", 20881}}})), 60,
       "拒绝非新服专属端口"},
      {"reality", serviceConfig(json::array({json{{"type", "mixed"}, {"listen", "0.0.0.0"}, {"listen_port", 20880}}})), 60,
       "拒绝非新服专属端口"},
      {"reality", serviceConfig(nullptr, json::array()), 60, "出口配置不合法"},
      {"reality", serviceConfig(nullptr, json::array({json{{"type", "socks"}, {"tag", "proxy"}}})), 60, "出口协议不合法"},
  };
  for (const auto& c : cases) {
    f.answer(c.config, c.lease);
    // An unknown protocol must be refused without a request, though the event checked at the end
    // still gives its stage as fetch_config.
    int before = f.provider.hits("api.velmora.test", "POST", "/new-service/api/connection");
    auto r = f.app->Connect("tok", c.protocol, "hk-1");
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text, c.error);
    if (c.protocol == "vmess") {
      EXPECT_EQ(f.provider.hits("api.velmora.test", "POST", "/new-service/api/connection"), before);
    }
  }
  EXPECT_FALSE(f.app->Status().running);
  EXPECT_EQ(f.server(), "10.0.0.9:3128");
  EXPECT_EQ(files::fileSize(f.dir / "data/config.json"), -1) << "nothing was written";
  EXPECT_NE(f.events().find(R"("protocol":"vmess","result":"failed","stage":"fetch_config")"), std::string::npos);
}

// Fails one stage after another on the same app: port check, config check, core start, tunnel
// probe, proxy switch. Each later stage is reached only if the failure before it left the app able
// to connect again.
TEST(ConnectTest, PreflightAndCoreFailuresLeaveTheProxyAlone) {
  Fixture f;
  // Another program holds the port and keeps it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // earlier tests' connections may still linger in TIME_WAIT on the port
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(20880);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // On Linux two sockets with SO_REUSEADDR can be bound to one port while neither listens, so it
  // is the listen that makes the port taken for certain.
  ASSERT_EQ(::listen(holder, 1), 0);
  EXPECT_EQ(f.app->Connect("tok", "reality", "hk-1").error().text, "新服本地端口已被占用，不会终止其他程序");
  EXPECT_NE(f.events().find(R"("result":"failed","stage":"proxy_preflight")"), std::string::npos);
  ::close(holder);

  // Each failure is traced with the stage it happened in.
  const auto lastFinish = [&f] {
    // The event name follows the detail within a line, so the search goes from the last
    // connect.finish back to the newline before it, to have `result` and `stage` in the returned
    // text. With no newline before it, the text starts at 0.
    std::string ev = f.events();
    auto at = ev.rfind("\"event\":\"connect.finish\"");
    return ev.substr(ev.rfind('\n', at) == std::string::npos ? 0 : ev.rfind('\n', at), std::string::npos);
  };
  ::setenv("VLM_FAKE_CORE", "check-fails", 1);
  EXPECT_EQ(f.app->Connect("tok", "reality", "hk-1").error().text,
            "新服核心配置检查失败：FATAL[0000] outbounds[0].type: refused by the fake core");
  EXPECT_NE(lastFinish().find(R"("result":"failed","stage":"core_config_check")"), std::string::npos) << lastFinish();
  ::setenv("VLM_FAKE_CORE", "exit-at-once", 1);
  EXPECT_EQ(f.app->Connect("tok", "reality", "hk-1").error().text, "新服核心未能启动");
  EXPECT_NE(lastFinish().find(R"("result":"failed","stage":"core_start")"), std::string::npos) << lastFinish();
  ::unsetenv("VLM_FAKE_CORE");

  f.provider.on("check.velmora.test", "GET", "/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  EXPECT_EQ(f.app->Connect("tok", "reality", "hk-1").error().text, "节点连通验证未通过，系统代理未改变");
  EXPECT_NE(lastFinish().find(R"("result":"failed","stage":"tunnel_probe")"), std::string::npos) << lastFinish();
  EXPECT_FALSE(f.app->Status().running);
  EXPECT_EQ(f.server(), "10.0.0.9:3128");
  EXPECT_EQ(f.enable(), 0u);

  // The store refusing the switch is the last stage; the core stops and the settings stay.
  f.provider.on("check.velmora.test", "GET", "/generate_204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // Failures are keyed by operation and value name. The server is checked as well as the switch:
  // if it was written before ProxyEnable was refused, it has to be put back.
  f.key->failures["set:ProxyEnable"] = "access denied";
  EXPECT_FALSE(f.app->Connect("tok", "reality", "hk-1"));
  EXPECT_NE(lastFinish().find(R"("result":"failed","stage":"enable_proxy")"), std::string::npos) << lastFinish();
  f.key->failures.clear();
  EXPECT_FALSE(f.app->Status().running);
  EXPECT_EQ(f.server(), "10.0.0.9:3128");
  EXPECT_EQ(f.enable(), 0u);

  f.key->values["ProxyEnable"] = uint64_t(1);
  EXPECT_EQ(f.app->Connect("tok", "reality", "hk-1").error().text, "检测到其他系统代理/PAC，请先断开旧客户端；新服不会覆盖它");
}

// A core without the right to make its TUN interface: the connect says what to do and the
// grant runs setcap on the core through the elevator (recorded here), never the client itself.
// The fake core words the refusal as the real one does; the real one would make its interface
// in this test's own network namespace.
TEST(ConnectTest, WholeMachineWithoutTheRightOffersTheGrant) {
  Fixture f;
  ASSERT_FALSE(SetProxyAllApps(f.app->legacy(), true).error);
  ::setenv("VLM_FAKE_CORE", "no-net-admin", 1);
  auto r = f.app->Connect("tok", "reality", "hk-1");
  ::unsetenv("VLM_FAKE_CORE");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("CAP_NET_ADMIN"), std::string::npos) << r.error().text;
  EXPECT_NE(r.error().text.find("pkexec setcap cap_net_admin+ep"), std::string::npos) << r.error().text;
  EXPECT_EQ(f.enable(), 0u);
  EXPECT_FALSE(f.app->Status().running);

  // A diagnosis without a connection has one row for the core process; the serious line in the
  // core's log adds the second, with advice that fits this very failure.
  json rows = toJsonValue(CheckConnectivity(*f.app))["checks"];
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[1]["name"], "核心日志");
  EXPECT_NE(rows[1]["message"].get<std::string>().find("needs the CAP_NET_ADMIN capability"), std::string::npos);
  EXPECT_EQ(rows[1]["advice"], "核心缺少创建 TUN 网卡的权限,请在提示中点击[授予权限],或关闭[代理所有应用]后重新连接");

  const auto record = f.dir / "grants.txt";
  auto elevator = platform::recordingElevator(record);
  // The app only borrows the elevator through a raw pointer. `elevator` is declared after the
  // fixture and so destroyed before it, which is why the pointer is cleared again further down.
  f.app->legacy().elevator = elevator.get();
  auto granted = f.app->GrantCoreNetAdmin();
  ASSERT_TRUE(granted) << granted.error().text;
  const std::string core = f.app->legacy().paths().singboxExePath();
  EXPECT_EQ(*granted, "已运行 pkexec setcap cap_net_admin+ep " + core + "：核心现在可以创建 TUN 网卡（客户端本身仍以普通用户运行），请重新连接");
  EXPECT_EQ(files::readAll(record).value_or(""), "setcap cap_net_admin+ep " + core + "\n");
  f.app->legacy().elevator = nullptr;

  // A core that fails at once for another reason is not taken for a missing right.
  ::setenv("VLM_FAKE_CORE", "exit-at-once", 1);
  EXPECT_EQ(f.app->Connect("tok", "reality", "hk-1").error().text, "新服核心未能启动");
  ::unsetenv("VLM_FAKE_CORE");
}

TEST(ConnectTest, DisconnectDuringThePortWaitCancels) {
  Fixture f;
  ::setenv("VLM_FAKE_CORE", "never-listens", 1);
  // Connect blocks until the core's port opens, which it never does in this mode, so it needs a
  // thread of its own. The future from std::async waits for that thread when destroyed, before the
  // fixture goes, even if an ASSERT ends the test early.
  auto connect = std::async(std::launch::async, [&] { return f.app->Connect("tok", "reality", "hk-1"); });
  // core.log shows that the core has been launched (up to 100 tries of 20 ms); the further 300 ms
  // let Connect get as far as waiting for the port.
  for (int i = 0; i < 100 && !std::filesystem::exists(f.dir / "data/core.log"); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(f.app->Disconnect());
  auto r = connect.get();
  ::unsetenv("VLM_FAKE_CORE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "连接已取消");
  EXPECT_FALSE(f.app->Status().running);
  EXPECT_EQ(f.server(), "10.0.0.9:3128");
  EXPECT_NE(f.events().find(R"("result":"failed","stage":"core_start")"), std::string::npos);
}

TEST(ConnectTest, CoreExitRestoresAndKeepsTheNode) {
  Fixture f;
  ASSERT_TRUE(f.app->Connect("tok", "reality", "hk-1"));
  // Kill the running core from outside, as a crash would: by the pid it logged.
  const pid_t pid = f.corePid();
  // kill with pid 0 would signal the test's whole process group, so a pid that never came must
  // stop the test here.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 200 && f.app->Status().running; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(f.app->Status().running);
  EXPECT_EQ(f.app->Status().node, "香港 01");
  EXPECT_NE(f.app->Status().lease, 0) << "the lease is kept";
  EXPECT_EQ(f.server(), "10.0.0.9:3128");
  EXPECT_NE(f.events().find(R"({"detail":{"reason":"exit_false","status":-1},"event":"core.exit")"), std::string::npos);
}

// A TUN core killed under strict routing leaves its block (traffic stops rather than leaks);
// the client lifts it only once the user disconnects, connects again or starts the client
// again — and never runs the core for it after a connection without TUN.
TEST(ConnectTest, AKilledTunCoresBlockIsLiftedAtDisconnectAndAtStart) {
  Fixture f;
  const auto record = f.dir / "releases.txt";
  ::setenv("VLM_FAKE_CORE_RELEASES", record.c_str(), 1);
  auto releases = [&] { return files::readAll(record).value_or(""); };
  ASSERT_TRUE(f.app->Connect("tok", "reality", "hk-1"));
  ASSERT_TRUE(f.app->Disconnect());
  EXPECT_EQ(releases(), "") << "no TUN core ran";

  ASSERT_FALSE(SetProxyAllApps(f.app->legacy(), true).error);
  ASSERT_TRUE(f.app->Connect("tok", "reality", "hk-1"));
  const pid_t pid = f.corePid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 200 && f.app->Status().running; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(releases(), "") << "lifted before the user acted";
  ASSERT_TRUE(f.app->Disconnect());
  EXPECT_EQ(releases(), "release-routes\n");
  ASSERT_TRUE(f.app->Disconnect());
  EXPECT_EQ(releases(), "release-routes\n") << "lifted twice";

  ::unsetenv("VLM_FAKE_CORE_RELEASES");

  // Client and core gone together (a TUN connection's marker left in the data folder): the
  // next start lifts it.
  TempDir other;
  // The variable is set before the fixture is built, because its constructor runs startup. The
  // record is a new file, so releases by the first app cannot be mistaken for this one's.
  const auto otherRecord = other / "releases.txt";
  ::setenv("VLM_FAKE_CORE_RELEASES", otherRecord.c_str(), 1);
  // The marker needs no content: its presence alone makes startup release the routes, and it is
  // removed afterwards so that the next start does not do so again.
  Fixture again(10s, [](const std::filesystem::path& data) { (void)files::writeAtomic((data / "tun-routes").string(), "", 0600); });
  EXPECT_EQ(files::readAll(otherRecord).value_or(""), "release-routes\n");
  EXPECT_FALSE(std::filesystem::exists(again.dir / "data/tun-routes"));
  ::unsetenv("VLM_FAKE_CORE_RELEASES");
}

TEST(ConnectTest, FailedRenewalsEndTheConnectionWhenTheLeaseRunsOut) {
  Fixture f(50ms);
  ASSERT_TRUE(f.app->Connect("tok", "reality", "hk-1"));
  f.provider.answer("api.velmora.test", "POST", "/new-service/api/connection", 403, R"({"error":"租约已结束"})");
  // Four watch intervals pass in real time while the fake clock stands still, so renewals fail but
  // the lease is not over.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(f.app->Status().running) << "a failed renewal keeps the connection until the lease ends";
  // The lease ends at its own second, not one later.
  f.clock.advance(60s);
  for (int i = 0; i < 200 && f.app->Status().running; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(f.app->Status().running);
  EXPECT_EQ(f.server(), "10.0.0.9:3128");
  EXPECT_NE(f.events().find(R"({"detail":{"node_id":"hk-1","protocol":"reality"},"event":"lease.expired")"), std::string::npos);
}

TEST(ConnectTest, SuccessfulRenewalMovesTheLease) {
  Fixture f(50ms);
  ASSERT_TRUE(f.app->Connect("tok", "reality", "hk-1"));
  int64_t first = f.app->Status().lease;
  // The clock moves before the new answer is made: `first` is T+60, the new lease T+30+60, so the
  // difference is 30. A renewal that slips in between the two lines only gets the old lease again,
  // and the loop goes on waiting.
  f.clock.advance(30s);
  f.answer(serviceConfig(), 60);
  for (int i = 0; i < 200 && f.app->Status().lease == first; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.app->Status().lease, first + 30);
  EXPECT_EQ(f.app->SetAPIRoot("api2.velmora.test").error().text, "请先断开连接");
}

// The service session expired while connected and the same account signed in again: the
// lease is renewed with the new token; another account's sign-in hands it nothing.
TEST(ConnectTest, ASignInAgainOfTheConnectionsAccountRenewsWithItsToken) {
  Fixture f(50ms);
  int next = 0;
  f.provider.on("api.velmora.test", "POST", "/new-service/api/login", [&](const httplib::Request& req, httplib::Response& res) {
    std::string email = json::parse(req.body).value("email", "");
    res.set_content(json{{"token", "tok-" + std::to_string(++next)}, {"email", email}}.dump(), "application/json");
  });
  // Signs in with capitals here and without them below: the account must be recognised whatever
  // the case.
  ASSERT_TRUE(f.app->Login("Demo@Example.com", "pw"));
  ASSERT_TRUE(f.app->Connect("tok-1", "reality", "hk-1"));
  std::vector<std::string> renewedWith;
  std::mutex mu;
  const int64_t lease = std::chrono::duration_cast<std::chrono::seconds>(f.clock.now().time_since_epoch()).count() + 60;
  f.provider.on("api.velmora.test", "POST", "/new-service/api/connection", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    renewedWith.push_back(req.get_header_value("Authorization"));
    res.set_content(json{{"config", serviceConfig()}, {"lease_until", lease}, {"node", "香港 01"}}.dump(), "application/json");
  });
  // Forgets earlier renewals, then waits up to 3 s for one to arrive. The lock is held only in
  // short blocks and not while sleeping, since the provider's handler needs it to add an entry.
  // Empty text means that none came.
  auto lastRenewal = [&] {
    {
      std::lock_guard lock(mu);
      renewedWith.clear();
    }
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lock(mu);
        if (!renewedWith.empty()) return renewedWith.back();
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::string();
  };
  ASSERT_TRUE(f.app->Login("other@example.com", "pw"));  // tok-2, another account
  EXPECT_EQ(lastRenewal(), "Bearer tok-1");
  ASSERT_TRUE(f.app->Login("demo@example.com", "pw"));  // tok-3, the connection's account
  EXPECT_EQ(lastRenewal(), "Bearer tok-3");
  EXPECT_TRUE(f.app->Status().running);
}

}  // namespace
}  // namespace vlm
