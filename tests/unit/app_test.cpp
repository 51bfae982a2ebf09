/*
 * Runs an App against a fake clock, a recording shell and a temporary folder, then checks what it
 * leaves behind: files, event log text, shell calls and exit codes. Fixture builds the App without
 * starting it, so a test decides whether startup has handed it a shell. That decides the way out
 * as well: with a shell ExitApp goes through quit, and without one it reaches the callback that
 * fills exits.
 */
#include "app/app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_shell.hpp"
#include "test_support.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using testing::TempDir;

// Members are built in declaration order, and app is given the clock's address and a callback that
// writes to exits, so both must stay above it.
struct Fixture {
  TempDir dir;
  platform::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  std::vector<int> exits;
  std::unique_ptr<App> app = App::NewApp(
      {Paths{dir / "prog", dir / "cfg/Velmora-New-Test"}, "00112233aabbccdd", &clock, [this](int c) { exits.push_back(c); }});
  platform::RecordingShell shell;

  // An unreadable log gives an empty string, so a search for an event in it yields npos.
  std::string events() const {
    auto r = files::readAll(app->dataDir() + "/events.jsonl");
    return r ? *r : std::string();
  }
};

TEST(AppTest, StartupStoresContextTracesAndMakesThePrivateDataFolder) {
  Fixture f;
  EXPECT_EQ(f.app->context(), nullptr);
  f.app->startup(f.shell);
  EXPECT_EQ(f.app->context(), &f.shell);
  EXPECT_EQ(f.app->legacy().context(), &f.shell);
  // This matches raw text, so it relies on the keys being written as detail, event, session
  // without spaces. The session value is the id given to NewApp.
  EXPECT_NE(f.events().find(R"("detail":{"stage":"startup"},"event":"app.start","session":"00112233aabbccdd")"),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(f.app->dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(f.app->routeCount(), -1);
}

// A kill in the middle of a save leaves its temporary behind; the next start clears ours only.
TEST(AppTest, StartupRemovesTemporariesLeftByAKill) {
  Fixture f;
  const std::string data = f.app->dataDir();
  ASSERT_TRUE(files::makeDirs(data, 0700));
  // The first two are a JSON file name plus .tmp- and six characters, and they go. The others
  // stay: notes.tmp-x has another base name and a one-character ending, state.json has no ending,
  // and .tmp-abcdef has nothing before it.
  for (const char* name : {"state.json.tmp-Ab12Cd", "config.json.tmp-000000", "notes.tmp-x", "state.json", ".tmp-abcdef"}) {
    ASSERT_TRUE(files::writeAtomic(data + "/" + name, "{}", 0600));
  }
  // A download cut off by the end of the process, and the installer it had finished before.
  ASSERT_TRUE(files::makeDirs(data + "/updates", 0700));
  ASSERT_TRUE(files::writeAtomic(data + "/updates/velmora-2.2.0-123.part", "x", 0600));
  ASSERT_TRUE(files::writeAtomic(data + "/updates/velmora-2.1.10-amd64.deb", "x", 0600));
  f.app->startup(f.shell);
  EXPECT_FALSE(files::readAll(data + "/updates/velmora-2.2.0-123.part"));
  EXPECT_TRUE(files::readAll(data + "/updates/velmora-2.1.10-amd64.deb"));
  for (const char* gone : {"state.json.tmp-Ab12Cd", "config.json.tmp-000000"}) {
    EXPECT_FALSE(files::readAll(data + "/" + gone)) << gone;
  }
  for (const char* kept : {"notes.tmp-x", "state.json", ".tmp-abcdef"}) EXPECT_TRUE(files::readAll(data + "/" + kept)) << kept;
  f.app->shutdown(f.shell);
}

TEST(AppTest, ClosingOnlyMinimisesUntilExitIsAsked) {
  Fixture f;
  f.app->startup(f.shell);
  EXPECT_TRUE(f.app->legacy().beforeClose(f.shell));
  EXPECT_EQ(f.shell.minimiseCount(), 0) << "minimising waits 80 ms";
  // Polls for up to 100 x 10 ms, one second, and stops as soon as the delayed minimise has been
  // recorded.
  for (int i = 0; i < 100 && f.shell.minimiseCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.shell.minimiseCount(), 1);

  f.app->legacy().ExitApp();
  EXPECT_EQ(f.shell.quitCount(), 1);
  // ExitApp has recorded the request, so the hook that returned true to keep the window now
  // returns false to let it close.
  EXPECT_FALSE(f.app->legacy().beforeClose(f.shell));
  EXPECT_TRUE(f.exits.empty()) << "with a shell the quit path ends the process";

  f.app->shutdown(f.shell);
  std::string ev = f.events();
  EXPECT_LT(ev.find(R"("event":"app.shutdown")"), ev.find(R"("detail":{"reason":"user_or_shutdown"},"event":"connect.disconnect")"));
}

TEST(AppTest, ExitBeforeStartupEndsTheProcess) {
  Fixture f;
  f.app->legacy().ExitApp();
  EXPECT_EQ(f.exits, std::vector<int>{0});
  EXPECT_TRUE(f.app->legacy().exitRequested());
}

TEST(AppTest, CopyAcceptsOnlyServiceSubscriptionURLs) {
  Fixture f;
  f.app->startup(f.shell);
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"https://api.velmora.test/new-service/sub/AbC123", true},
      {"https://api.velmora.test/new-service/sub/", true},
      {"http://api.velmora.test/new-service/sub/AbC123", false},
      {"https://api.velmora.test/sub/AbC123", false},
      {"https://api.velmora.test/new-service/subx", false},
      {"/new-service/sub/x", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = f.app->Copy(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(f.shell.clipboard(), c.text);
    } else {
      EXPECT_EQ(r.error().text, "不是新服订阅") << c.text;
    }
  }
  // The second row is the last accepted one, and six refusals follow it. Reordering the table
  // changes the text expected here.
  EXPECT_EQ(f.shell.clipboard(), "https://api.velmora.test/new-service/sub/") << "a refused text leaves the clipboard";
}

TEST(AppTest, PageLayoutAlwaysRestoresTheWindowSize) {
  Fixture f;
  f.app->SetPageLayout("home");  // before start-up: nothing to resize
  EXPECT_EQ(f.shell.size(), (std::pair<int, int>{0, 0}));
  f.app->startup(f.shell);
  for (const char* page : {"", "routing", "account"}) {
    // Spoils the size before each page, or the first restore would satisfy the later passes too.
    f.shell.setSize(1, 1);
    f.app->SetPageLayout(page);
    EXPECT_EQ(f.shell.size(), (std::pair<int, int>{896, 590})) << page;
  }
}

TEST(AppTest, StatusWithoutAConnection) {
  Fixture f;
  ConnectionStatus s = f.app->Status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(toJsonValue(s), (json{{"running", false}, {"lease", 0}, {"node", ""}}));
  EXPECT_TRUE(f.app->Disconnect());
}

}  // namespace
}  // namespace vlm
