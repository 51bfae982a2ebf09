// Behaviour every system's platform layer shares, run against the real implementation of the
// system it is built for (Linux, or Windows under Wine).
#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

#include "platform/diagnostic_tools.hpp"
#include "platform/process.hpp"
#include "platform/secret_store.hpp"
#include "platform/single_instance.hpp"
#include "platform/socket.hpp"
#include "test_support.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

// Polls `cond` until it holds or `limit` passes.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST(FilesTest, ReplacingKeepsOneWholeFileAndSweepsKilledWrites) {
  testing::TempDir dir;
  const std::string f = dir / "state.json";
  ASSERT_TRUE(files::writeAtomic(f, "first", 0644));
  ASSERT_TRUE(files::writeAtomic(f, "second, longer", 0644)) << "an existing file is replaced";
  EXPECT_EQ(*files::readAll(f), "second, longer");
  EXPECT_FALSE(files::readAll(f, 5)) << "over the limit";

  // What a killed write leaves, and names that only look alike.
  for (const char* name : {"state.json.tmp-Ab12Cd", "state.json.tmp-short", ".tmp-ABCDEF", "notes.tmp-AB_CDE"}) {
    ASSERT_TRUE(files::writeAtomic(dir / name, "x", 0600));
  }
  EXPECT_EQ(files::removeStaleTemporaries(dir.path()), 1);
  EXPECT_TRUE(files::missing(dir / "state.json.tmp-Ab12Cd"));
  EXPECT_FALSE(files::missing(dir / "state.json.tmp-short"));

  ASSERT_TRUE(files::appendOnce(dir / "app.log", "one\r\n", 0644));
  ASSERT_TRUE(files::appendOnce(dir / "app.log", "two\r\n", 0644));
  EXPECT_EQ(*files::readAll(dir / "app.log"), "one\r\ntwo\r\n");
  EXPECT_EQ(*files::readTail(dir / "app.log", 5), "two\r\n");
  EXPECT_EQ(*files::readTail(dir / "app.log", 100), "one\r\ntwo\r\n");
  EXPECT_EQ(files::fileSize(dir / "app.log"), 10);

  EXPECT_EQ(*files::removeFile(dir / "app.log"), true);
  EXPECT_EQ(*files::removeFile(dir / "app.log"), false) << "already gone";
  EXPECT_TRUE(files::missing(dir / "app.log"));
  EXPECT_EQ(files::fileSize(dir / "app.log"), -1);
  EXPECT_FALSE(files::readAll(dir / "app.log"));

  ASSERT_TRUE(files::makeDirs(dir / "a/b/c", 0700));
  ASSERT_TRUE(files::makeDirs(dir / "a/b/c", 0700)) << "existing folders are fine";
  EXPECT_FALSE(files::makeDirs(f + "/below", 0700)) << "a file is in the way";
}

TEST(FilesTest, CleanKeepsEachKindOfRoot) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a//b/../c", "a/c"}, {"/a/../..", "/"},       {"../x", "../x"},         {"", "."},
      {"C:/a/../b", "C:/b"}, {"C:/../..", "C:/"},    {"C:/Users//u/./AppData", "C:/Users/u/AppData"},
  };
  for (const auto& c : cases) EXPECT_EQ(files::clean(c.in), c.want) << c.in;
  EXPECT_EQ(files::join({"C:/Users/u", "Velmora-New-Test", "state.json"}), "C:/Users/u/Velmora-New-Test/state.json");
}

class LauncherTest : public ::testing::Test {
 protected:
  platform::Launcher& launcher = platform::systemLauncher();
  testing::TempDir dir;
  const std::string tool = CHILD_TOOL;
};

TEST_F(LauncherTest, EachArgumentArrivesWholeAndBothStreamsLandInTheFile) {
  const std::vector<std::string> args = {"plain", "two words", "say \"hi\"", "back\\slash", "ends\\", "ends\\\\",
                                         "\\\"both\\\"", "", "下载 目录", "-c", "a\tb"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto code = platform::runWithLimit(launcher, {tool, argv, dir / "out.txt"}, 30s);
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0);
  auto got = lines(*files::readAll(dir / "out.txt"));
  std::vector<std::string> want = args;
  want.push_back("to stderr");
  EXPECT_EQ(got, want);
}

TEST_F(LauncherTest, ExitCodesKillsAndLimits) {
  EXPECT_EQ(platform::runWithLimit(launcher, {tool, {"exit", "7"}, {}}, 30s).value_or(-100), 7);
  auto slow = platform::runWithLimit(launcher, {tool, {"sleep", "60000"}, {}}, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().text.find("did not finish within 300 ms"), std::string::npos) << slow.error().text;

  auto child = launcher.start({tool, {"sleep", "60000"}, {}});
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_FALSE((*child)->waitFor(50ms));
  ASSERT_TRUE(launcher.attach(**child));
  ASSERT_TRUE((*child)->kill());
  EXPECT_EQ((*child)->wait(), -1) << "a killed child reports no exit code of its own";
  EXPECT_TRUE((*child)->kill()) << "killing an ended child is not an error";

  auto missing = launcher.start({dir / "no-such-program", {}, {}});
  EXPECT_FALSE(missing);
}

// The core must never outlive the client, however the client ends.
TEST_F(LauncherTest, AChildDiesWithTheProcessThatStartedIt) {
  const std::string beat = dir / "heartbeat";
  auto parent = launcher.start({tool, {"parent", tool, beat}, dir / "parent.txt"});
  ASSERT_TRUE(parent) << parent.error().text;
  ASSERT_TRUE(eventually([&] { return files::readAll(dir / "parent.txt").value_or("").starts_with("started"); }, 30s))
      << files::readAll(dir / "parent.txt").value_or("");
  ASSERT_TRUE(eventually([&] { return files::fileSize(beat) > 3; }, 30s)) << "the grandchild runs";

  ASSERT_TRUE((*parent)->kill());
  (*parent)->wait();
  // Once the grandchild is gone the file stops growing.
  long long last = -1;
  bool still = eventually(
      [&] {
        long long now = files::fileSize(beat);
        bool same = now == last;
        last = now;
        if (same) std::this_thread::sleep_for(200ms);
        return same && files::fileSize(beat) == now;
      },
      15s);
  EXPECT_TRUE(still) << "the grandchild outlived its parent";
}

TEST(SingleInstanceTest, SecondStartGetsTheFirstOnesAnswer) {
  testing::TempDir dir;
  auto first = platform::acquireInstance(dir / "data", "com.example.test");
  ASSERT_TRUE(first) << first.error().text;
  auto* lock = std::get_if<std::unique_ptr<platform::InstanceLock>>(&*first);
  ASSERT_NE(lock, nullptr);
  (*lock)->listen([](platform::InstanceRequest) { return std::string("http://127.0.0.1:1/#token=t"); });

  for (int i = 0; i < 2; ++i) {  // the first copy keeps answering
    auto second = platform::acquireInstance(dir / "data", "com.example.test");
    ASSERT_TRUE(second);
    auto* s = std::get_if<platform::SecondStart>(&*second);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->reply, "http://127.0.0.1:1/#token=t");
  }
  testing::TempDir elsewhere;
  auto other = platform::acquireInstance(elsewhere / "data", "com.example.test");
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*other)) << "another data folder, another copy";

  first->emplace<platform::SecondStart>();  // releases the lock
  auto third = platform::acquireInstance(dir / "data", "com.example.test");
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*third));
}

// The core's local port is taken again right after a reconnect, while the last connections'
// server side waits out TIME_WAIT; meanwhile no second listener may share it.
TEST(LocalPortTest, APortComesBackAtOnceAndIsNeverShared) {
  auto first = platform::listenLoopback(0);
  ASSERT_TRUE(first) << first.error().text;
  const int port = first->second;
  EXPECT_FALSE(platform::listenLoopback(port)) << "a second listener on a port in use";
  EXPECT_FALSE(platform::loopbackPortReserved(port)) << "in use is not reserved";

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.assign(asio::ip::tcp::v4(), static_cast<asio::ip::tcp::acceptor::native_handle_type>(first->first.release()));
  for (int i = 0; i < 3; ++i) {
    auto client = platform::connectTcp(platform::loopbackAddress(port), std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(client) << client.error().text;
    asio::ip::tcp::socket served = acceptor.accept();
    served.close();  // the server side closes first: its end waits out TIME_WAIT
  }
  acceptor.close();
  std::this_thread::sleep_for(100ms);
  auto again = platform::listenLoopback(port);
  EXPECT_TRUE(again) << (again ? "" : again.error().text);
}

// The installer's way to end a running client: the first copy is told, runs its shutdown, and
// the asking start returns once it has ended.
TEST(SingleInstanceTest, AQuitRequestEndsTheFirstCopyAndIsWaitedFor) {
  testing::TempDir dir;
  auto first = platform::acquireInstance(dir / "data", "com.example.test");
  ASSERT_TRUE(first) << first.error().text;
  std::atomic<int> quits{0}, activations{0};
  auto* lock = std::get_if<std::unique_ptr<platform::InstanceLock>>(&*first);
  ASSERT_NE(lock, nullptr);
  (*lock)->listen([&](platform::InstanceRequest r) {
    ++(r == platform::InstanceRequest::quit ? quits : activations);
    return std::string(r == platform::InstanceRequest::quit ? platform::kQuitting : "shown");
  });
  // The first copy's own end, as the shutdown path ends it a moment after the answer.
  std::thread ender([&] {
    while (quits == 0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    first->emplace<platform::SecondStart>();
  });
  auto second = platform::acquireInstance(dir / "data", "com.example.test", platform::InstanceRequest::quit);
  ender.join();
  ASSERT_TRUE(second) << second.error().text;
  auto* s = std::get_if<platform::SecondStart>(&*second);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->reply, platform::kQuitting);
  EXPECT_TRUE(s->ended);
  EXPECT_FALSE(s->forced);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(activations, 0);
}

TEST(SecretStoreTest, SecretsRoundTripAndRefuseAlteredText) {
  testing::TempDir dir;
  platform::SecretStore store(dir / "data/secret.key");
  ASSERT_TRUE(files::makeDirs(dir / "data", 0700));
  auto sealed = store.protect("demo-password-1");
  ASSERT_TRUE(sealed) << sealed.error().text;
  EXPECT_EQ(sealed->find("demo-password-1"), std::string::npos);
  EXPECT_NE(*store.protect("demo-password-1"), *sealed) << "fresh randomness every time";
  EXPECT_EQ(*store.unprotect(*sealed), "demo-password-1");
  EXPECT_EQ(*store.unprotect(*store.protect("")), "");

  // A changed byte of the sealed data or its tag, which both forms keep at the end.
  std::string tampered = *sealed;
  const size_t at = tampered.size() - 6;
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {tampered, std::string("demo-password-1"), std::string("v1:!!!"),
                                 std::string("dpapi:!!!"), std::string()}) {
    auto r = store.unprotect(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text, "无法读取已保存的密码") << bad;
  }
}

TEST(DiagnosticToolsTest, ProxyVariablesLoseTheirUserInformation) {
  std::vector<std::string> env = {"PATH=/usr/bin",
                                  "https_proxy=http://user:secret@proxy.example:3128",
                                  "ALL_PROXY=socks5://u:p@10.0.0.1:1080",
                                  "no_proxy=localhost,127.0.0.1",
                                  "HTTP_PROXY=user:pw@plain.example:8080",
                                  "=C:=C:\\Windows",
                                  "NOT_A_PROXY_SETTING=1"};
  EXPECT_EQ(platform::proxyEnvironmentOf(env),
            "ALL_PROXY=socks5://[REDACTED]@10.0.0.1:1080\n"
            "HTTP_PROXY=[REDACTED]@plain.example:8080\n"
            "https_proxy=http://[REDACTED]@proxy.example:3128\n"
            "no_proxy=localhost,127.0.0.1\n");
}

}  // namespace
}  // namespace vlm
