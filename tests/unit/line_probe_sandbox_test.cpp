// The line probe against the sandbox's real line (Reality in front of v2ray), with our core
// as the local port: each fault switch of the sandbox gives its probe stage and row.
#include <gtest/gtest.h>

#include <cstdlib>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/connectivity.hpp"
#include "net/http_client.hpp"
#include "settings/settings.hpp"
#include "test_support.hpp"
#include "util/files.hpp"

using namespace vlm;
using vlm::testing::TempDir;

namespace {

struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The port the core's mixed inbound took (it was given 0), read off its start line in `log`.
int startedPort(const std::string& log) {
  static constexpr std::string_view kStarted = "tcp server started at 127.0.0.1:";
  for (int i = 0; i < 250; ++i) {
    std::string text = files::readAll(log).value_or("");
    if (auto at = text.find(kStarted); at != std::string::npos) return std::atoi(text.c_str() + at + kStarted.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

class SandboxLine : public ::testing::Test {
 protected:
  void SetUp() override {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    sandbox_.pid = ::fork();
    if (sandbox_.pid == 0) {
      ::dup2(out[1], 1);
      ::execl(SANDBOX, SANDBOX, "--settings-out", (dir_ / "settings.json").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[256] = {0};
    ASSERT_TRUE(std::fgets(line, sizeof line, f)) << "sandbox did not start";
    std::fclose(f);
    ASSERT_TRUE(std::string(line).starts_with("ready ")) << line;
    auto text = files::readAll(dir_ / "settings.json");
    ASSERT_TRUE(text);
    auto s = applySettingsText(defaultSettings(), *text, "sandbox");
    ASSERT_TRUE(s) << s.error().text;
    settings_ = *s;
    auto line0 = setFault("");
    port_ = line0["port"].get<int>();
    uuid_ = line0["uuid"].get<std::string>();
    publicKey_ = line0["public_key"].get<std::string>();
    shortId_ = line0["short_id"].get<std::string>();
  }

  json setFault(const std::string& fault) {
    net::ClientOptions o;
    o.extraCAFile = settings_.extraCAFile;
    o.connectTo = settings_.connectTo;
    o.timeout = std::chrono::seconds(30);
    net::HttpClient client(o);
    net::Request req;
    req.method = "POST";
    req.url = "https://admin.velmora.test/__sandbox/line-fault";
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = json{{"fault", fault}}.dump();
    auto r = client.send(req);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text);
    return r ? parseJson(r->body).value_or(json::object()) : json::object();
  }

  // The core as a Reality client of the line, with a mixed inbound: the local port.
  int startLocalPort() {
    // The core picks its port and says which: a port merely seen free could be taken meanwhile.
    json config = {
        {"log", {{"level", "info"}, {"output", dir_ / "client.log"}}},
        {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
        {"outbounds",
         {{{"type", "vless"},
           {"tag", "proxy"},
           {"server", "127.0.0.1"},
           {"server_port", port_},
           {"uuid", uuid_},
           {"tls",
            {{"enabled", true},
             {"server_name", "line.velmora.test"},
             {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
             {"reality", {{"enabled", true}, {"public_key", publicKey_}, {"short_id", shortId_}}}}}}}},
    };
    EXPECT_TRUE(files::writeAtomic(dir_ / "client.json", config.dump(), 0600));
    client_.pid = ::fork();
    if (client_.pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(CORE, CORE, "run", "-c", (dir_ / "client.json").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int port = startedPort(dir_ / "client.log");
    EXPECT_NE(port, 0) << files::readAll(dir_ / "client.log").value_or("no log");
    return port;
  }

  TempDir dir_;
  Child sandbox_, client_;
  Settings settings_;
  int port_ = 0;
  std::string uuid_, publicKey_, shortId_;
};

}  // namespace

TEST_F(SandboxLine, EachFaultGivesItsStage) {
  const int local = startLocalPort();
  ASSERT_TRUE(files::writeAtomic(dir_ / "config.json",
                                 json{{"outbounds", {{{"type", "vless"}, {"tag", "proxy"}, {"server", "127.0.0.1"},
                                                      {"server_port", port_}, {"tls", {{"server_name", "line.velmora.test"}}}}}}}
                                     .dump(),
                                 0600));
  struct Case {
    std::string fault, stage, row6;
  };
  const Case cases[] = {
      {"", "ok", "未检测到干扰"},
      {"sni", "sni", "网络被干扰"},
      {"tls", "tls", "未测到(服务器无法连接)"},
      {"tcp", "tcp", "未测到(服务器连不上)"},
      {"proxy", "proxy", "未检测到干扰"},
      {"", "ok", "未检测到干扰"},  // the switch undoes itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("fault '" + c.fault + "'");
    setFault(c.fault);
    ProbeSetup s;
    s.running = true;
    s.configPath = dir_ / "config.json";
    s.checkURL = settings_.probeCheckURL;
    s.fetch.proxyPort = local;
    s.fetch.extraCAFile = settings_.extraCAFile;
    DiagnosisInputs in;
    in.running = true;
    in.localPort = std::to_string(local);
    in.readProxy = []() -> Result<SystemProxyReading> { return fail("none"); };
    in.probe = [&] { return probeLine(s); };
    in.logPath = dir_ / "core.log";
    in.checkSite = checkSiteName(s.checkURL);
    auto r = diagnose(in);
    EXPECT_EQ(r.Probe.Stage, c.stage) << r.Probe.Detail;
    const DiagnosticCheck* row6 = nullptr;
    for (const auto& check : r.Checks) {
      if (check.Name == "网络干扰检测") row6 = &check;
    }
    ASSERT_TRUE(row6);
    EXPECT_EQ(row6->Message, c.row6);
    EXPECT_EQ(r.Checks.at(4).OK, c.stage == "ok") << r.Checks[4].Message;
  }
}
