#include "legacy/legacy_app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using testing::TempDir;

struct Fixture {
  TempDir dir;
  LegacyApp app{Paths{dir / "prog", dir / "cfg/Velmora-New-Test"}, [](int) {}};
  std::string statePath() const { return app.paths().statePath(); }
  void write(const std::string& text) {
    ASSERT_TRUE(files::makeDirs(app.paths().dataDir, 0755));
    ASSERT_TRUE(files::writeAtomic(statePath(), text, 0644));
  }
};

TEST(StateTest, FirstRunGivesTheDefaultAndWritesNothing) {
  Fixture f;
  AppState s = f.app.LoadState();
  EXPECT_EQ(s, AppState{});
  EXPECT_EQ(s.Mode, "rule_v4");
  EXPECT_FALSE(s.Entries.has_value());
  EXPECT_EQ(files::fileSize(f.statePath()), -1);
  EXPECT_EQ(files::fileSize(f.app.paths().dataDir), -1);
}

TEST(StateTest, FileFormIsExactByteForByte) {
  Fixture f;
  {
    std::lock_guard lock(f.app.mu);
    ASSERT_TRUE(f.app.saveStateLocked(AppState{}));
  }
  EXPECT_EQ(*files::readAll(f.statePath()),
            "{\n"
            "  \"entries\": null,\n"
            "  \"selected_entry_id\": \"\",\n"
            "  \"mode\": \"rule_v4\",\n"
            "  \"proxy_domains\": \"\",\n"
            "  \"direct_domains\": \"\",\n"
            "  \"proxy_all_apps\": false\n"
            "}");

  AppState s;
  s.Entries = std::vector<Entry>{{"20260102030405.000000001", "订阅", "https://x.test/s", "subscription"}};
  s.SelectedEntryID = "20260102030405.000000001";
  s.Mode = "global";
  s.ProxyDomains = "a.com\nb.com";
  s.ProxyAllApps = true;
  {
    std::lock_guard lock(f.app.mu);
    ASSERT_TRUE(f.app.saveStateLocked(s));
  }
  EXPECT_EQ(*files::readAll(f.statePath()),
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"id\": \"20260102030405.000000001\",\n"
            "      \"name\": \"订阅\",\n"
            "      \"source\": \"https://x.test/s\",\n"
            "      \"type\": \"subscription\"\n"
            "    }\n"
            "  ],\n"
            "  \"selected_entry_id\": \"20260102030405.000000001\",\n"
            "  \"mode\": \"global\",\n"
            "  \"proxy_domains\": \"a.com\\nb.com\",\n"
            "  \"direct_domains\": \"\",\n"
            "  \"proxy_all_apps\": true\n"
            "}");
  EXPECT_EQ(f.app.LoadState(), s);

  struct stat st {};
  ASSERT_EQ(::stat(f.statePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(f.app.paths().dataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  s.Entries = std::vector<Entry>{};
  {
    std::lock_guard lock(f.app.mu);
    ASSERT_TRUE(f.app.saveStateLocked(s));
  }
  EXPECT_NE(files::readAll(f.statePath())->find("\"entries\": [],"), std::string::npos)
      << "an emptied list stays a list";
}

TEST(StateTest, DecodingTable) {
  struct Case {
    const char* file;
    bool isDefault;
    const char* mode;
  } cases[] = {
      {R"({"mode":""})", true, "rule_v4"},
      {R"({})", true, "rule_v4"},
      {R"({"mode":null,"entries":null})", true, "rule_v4"},
      {R"({"mode":"global"})", false, "global"},
      {R"({"mode":"global","unknown":[1,2],"entries":[{"id":"1","extra":true}]})", false, "global"},
      {R"({"mode":"global","proxy_all_apps":"true"})", true, "rule_v4"},
      {R"({"mode":"global","entries":{}})", true, "rule_v4"},
      {R"({"mode":"global","entries":[{"id":1}]})", true, "rule_v4"},
      {R"({"mode":"global","entries":["x"]})", true, "rule_v4"},
      {R"({"mode":5})", true, "rule_v4"},
      {R"({"mode":"global","selected_entry_id":false})", true, "rule_v4"},
      {R"({"mode":"global")", true, "rule_v4"},
      {"", true, "rule_v4"},
      {"[1]", true, "rule_v4"},
      {"\xff\xfe garbage", true, "rule_v4"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.write(c.file);
    AppState s = f.app.LoadState();
    EXPECT_EQ(s.Mode, c.mode) << c.file;
    if (c.isDefault) {
      EXPECT_EQ(s, AppState{}) << c.file;
    } else {
      EXPECT_NE(s, AppState{}) << c.file;
    }
  }
}

TEST(StateTest, DamagedFileIsReplacedByDefaultPlusTheChange) {
  Fixture f;
  f.write(R"({"entries":[{"id":"1","name":"n","source":"s","type":"node"}],"proxy_all_apps":"yes")");
  std::lock_guard lock(f.app.mu);
  AppState s = f.app.loadStateLocked();
  s.DirectDomains = "example.com";
  ASSERT_TRUE(f.app.saveStateLocked(s));
  AppState want;
  want.DirectDomains = "example.com";
  EXPECT_EQ(f.app.loadStateLocked(), want);
}

// A state file nested past the limit is damaged like any unreadable one.
TEST(StateTest, DeeplyNestedFileCountsAsDamaged) {
  Fixture f;
  f.write(R"({"mode":"global","entries":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  std::lock_guard lock(f.app.mu);
  EXPECT_EQ(f.app.loadStateLocked(), AppState());
}

TEST(StateTest, SaveFailureIsReported) {
  TempDir dir;
  ASSERT_TRUE(files::writeAtomic(dir / "file", "x", 0600));
  LegacyApp app(Paths{dir.path(), dir / "file"}, [](int) {});
  std::lock_guard lock(app.mu);
  EXPECT_FALSE(app.saveStateLocked(AppState{}));
}

TEST(StateTest, DataFolderFallsBackToTheProgramFolder) {
  struct Case {
    Result<std::string> config;
    const char* want;
  } cases[] = {
      {std::string("/home/u/.config"), "/home/u/.config/Velmora-New-Test"},
      {std::string("/home/u/.config/"), "/home/u/.config/Velmora-New-Test"},
      {std::string("   "), "/opt/velmora/data"},
      {std::string(""), "/opt/velmora/data"},
      {std::unexpected(Error("no home")), "/opt/velmora/data"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveDataDir(c.config, "/opt/velmora"), c.want);
  EXPECT_EQ(resolveProgramDir(std::unexpected(Error("x"))), ".");

  Paths p{"/opt/velmora", "/opt/velmora/data"};
  EXPECT_EQ(p.statePath(), "/opt/velmora/data/state.json");
  EXPECT_EQ(p.pidPath(), "/opt/velmora/data/sing-box/pid.txt");
  EXPECT_EQ(p.singboxExePath(), "/opt/velmora/core/velmora-new-core");
  EXPECT_EQ(p.backupSingboxPath(), "/opt/velmora/data/backup/sing-box.bin");
  EXPECT_EQ(p.clientConfigPath(), "/opt/velmora/client-config.json");
}

TEST(StateTest, LegacyConnectMethodsRefuse) {
  Fixture f;
  EXPECT_EQ(f.app.Disconnect().error().text, "请使用新服简易模式操作");
  EXPECT_EQ(f.app.ConnectSelected(ConnectPayload{"n", "global", "a", "b", true}).error().text, "请使用新服简易模式操作");
  EXPECT_EQ(f.app.ConnectEntryNode("e", "n").error().text, "请使用新服简易模式操作");
  EXPECT_EQ(files::fileSize(f.statePath()), -1);
  EXPECT_EQ(f.app.AppVersion(), "2.1.9");
}

}  // namespace
}  // namespace vlm
