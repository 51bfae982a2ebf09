// The core executable's verification and repair sources, on real files and a loopback site.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sys/stat.h>

#include "fake_provider.hpp"
#include "legacy/integrity.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"

using namespace vlm;
using vlm::testing::FakeProvider;
using vlm::testing::TempDir;

namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

std::string hexDigest(const std::string& bytes) {
  std::string d = crypto::sha256(bytes);
  return toHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct Fixture {
  TempDir dir;
  FakeProvider site;
  std::string good = randomBytes((1 << 20) + 4096, 1);
  std::unique_ptr<LegacyApp> app;

  explicit Fixture(bool withDigest = true) {
    Settings s = site.settings();
    if (withDigest) s.coreSha256 = hexDigest(good);
    std::filesystem::create_directories(dir / "install/prog/core");
    app = std::make_unique<LegacyApp>(Paths{dir / "install/prog", dir / "data"}, nullptr, s);
  }
  std::string core() const { return app->paths().singboxExePath(); }
  std::string copy() const { return app->paths().backupSingboxPath(); }
  void put(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(files::writeAtomic(path, bytes, 0755));
  }
  std::string appLog() const { return files::readAll(app->paths().appLogPath()).value_or(""); }
  void serve(int status, std::string body) {
    site.on("api.velmora.test", "GET", "/down/deps/velmora-new-core-linux-amd64",
            [status, body](const httplib::Request&, httplib::Response& res) {
              res.status = status;
              res.set_content(body, "application/octet-stream");
            });
  }
  int downloads() { return site.hits("api.velmora.test", "GET", "/down/deps/velmora-new-core-linux-amd64"); }
};

}  // namespace

TEST(IntegrityTest, AGoodCoreIsKeptAsThePrivateCopyOnce) {
  Fixture f;
  f.put(f.core(), f.good);
  auto r = EnsureSingboxIntegrity(*f.app);
  EXPECT_TRUE(r.OK);
  EXPECT_FALSE(r.Repaired);
  EXPECT_EQ(r.Size, static_cast<long long>(f.good.size()));
  EXPECT_TRUE(files::readAll(f.copy()).value_or("") == f.good);
  EXPECT_EQ(modeOf(f.copy()), 0644u);
  EXPECT_FALSE(std::filesystem::exists(f.copy() + ".tmp"));
  EXPECT_EQ(f.appLog(), "") << "a passing check writes no log line";
  EXPECT_EQ(toJsonValue(r).dump(), R"({"need_download":false,"ok":true,"reason":"","repaired":false,"size":1052672,"source":""})");
}

TEST(IntegrityTest, APrivateCopyDamagedInPlaceIsReplaced) {
  // Same size, other bytes: with a digest to compare, the copy is not taken for the core.
  Fixture f;
  f.put(f.core(), f.good);
  f.put(f.copy(), randomBytes(f.good.size(), 8));
  EXPECT_TRUE(EnsureSingboxIntegrity(*f.app).OK);
  EXPECT_TRUE(files::readAll(f.copy()).value_or("") == f.good);
  // Without a digest, equal size still counts as the same file.
  Fixture plain(false);
  plain.put(plain.core(), plain.good);
  const std::string other = randomBytes(plain.good.size(), 9);
  plain.put(plain.copy(), other);
  EXPECT_TRUE(EnsureSingboxIntegrity(*plain.app).OK);
  EXPECT_TRUE(files::readAll(plain.copy()).value_or("") == other);
}

TEST(IntegrityTest, ACoreThatCannotRunFailsAndRepairRestoresItsMode) {
  struct Case {
    const char* what;
    bool copy;      // a good private copy exists
    bool download;  // repaired by download instead of the local check
    const char* source;
  };
  const Case cases[] = {
      {"local check, from the copy", true, false, "backup"},
      {"download repair", false, true, "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.put(f.core(), f.good);
    ASSERT_EQ(::chmod(f.core().c_str(), 0644), 0);
    if (c.copy) f.put(f.copy(), f.good);
    f.serve(200, f.good);
    EXPECT_EQ(verifySingbox(*f.app).Reason, "核心组件无法执行（执行权限被移除）");
    EXPECT_FALSE(verifySingbox(*f.app).OK);
    auto r = c.download ? RepairSingboxByDownload(*f.app) : EnsureSingboxIntegrity(*f.app);
    EXPECT_TRUE(r.OK) << r.Reason;
    EXPECT_TRUE(r.Repaired);
    EXPECT_EQ(r.Source, c.source);
    EXPECT_EQ(modeOf(f.core()), 0755u);
    EXPECT_TRUE(files::readAll(f.core()).value_or("") == f.good);
    if (!c.download) {
      EXPECT_NE(f.appLog().find("singbox integrity failed: 核心组件无法执行（执行权限被移除）"), std::string::npos) << f.appLog();
    }
  }
  // Nothing to repair from: the local check asks for a download.
  Fixture f;
  f.put(f.core(), f.good);
  ASSERT_EQ(::chmod(f.core().c_str(), 0600), 0);
  auto r = EnsureSingboxIntegrity(*f.app);
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.NeedDownload);
  EXPECT_EQ(r.Reason, "核心组件无法执行（执行权限被移除），本地备份也已损坏或丢失，需要重新下载核心组件");
}

TEST(IntegrityTest, LocalRepairSources) {
  // A missing core comes back from the private copy, and the log says so in order.
  {
    Fixture f;
    f.put(f.copy(), f.good);
    auto r = EnsureSingboxIntegrity(*f.app);
    EXPECT_TRUE(r.OK);
    EXPECT_TRUE(r.Repaired);
    EXPECT_EQ(r.Source, "backup");
    EXPECT_TRUE(files::readAll(f.core()).value_or("") == f.good);
    EXPECT_EQ(modeOf(f.core()), 0755u);
    std::string log = f.appLog();
    auto failed = log.find(" singbox integrity failed: 核心组件缺失（可能被安全软件删除）\r\n");
    auto restored = log.find(" singbox restored from backup\r\n");
    ASSERT_NE(failed, std::string::npos) << log;
    ASSERT_NE(restored, std::string::npos) << log;
    EXPECT_LT(failed, restored);
    EXPECT_EQ(log[4], '-');
    EXPECT_EQ(log[13], ':');  // "YYYY-MM-DD HH:MM:SS message"
  }
  // A copy of another digest is never used; an installation copy two levels up is, and then
  // becomes the private copy.
  {
    Fixture f;
    f.put(f.copy(), randomBytes(f.good.size() + 1, 2));
    f.put(f.dir / "core/velmora-new-core", f.good);
    auto r = EnsureSingboxIntegrity(*f.app);
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Source, "install");
    EXPECT_TRUE(files::readAll(f.copy()).value_or("") == f.good);
    EXPECT_NE(f.appLog().find("singbox restored from install dir"), std::string::npos);
  }
  // An emptied core with nothing to restore from asks for a download.
  {
    Fixture f;
    f.put(f.core(), "");
    f.put(f.copy(), randomBytes(f.good.size(), 3));
    auto r = EnsureSingboxIntegrity(*f.app);
    EXPECT_FALSE(r.OK);
    EXPECT_TRUE(r.NeedDownload);
    EXPECT_EQ(r.Size, 0);
    EXPECT_EQ(r.Reason, "核心组件不完整，仅 0 字节（可能被安全软件清空），本地备份也已损坏或丢失，需要重新下载核心组件");
    EXPECT_EQ(f.downloads(), 0) << "only the user's explicit request downloads";
  }
}

TEST(IntegrityTest, VerificationReasons) {
  Fixture f;
  f.put(f.core(), randomBytes(f.good.size(), 4));
  EXPECT_EQ(verifySingbox(*f.app).Reason, "核心组件校验不通过（文件被修改或版本不匹配）");
  f.put(f.core(), f.good.substr(0, 1000));
  EXPECT_EQ(verifySingbox(*f.app).Reason, "核心组件不完整，仅 1000 字节（可能被安全软件清空）");
  EXPECT_EQ(verifySingbox(*f.app).Size, 1000);
  // Without a digest, size alone decides.
  Fixture plain(false);
  plain.put(plain.core(), randomBytes(2 << 20, 5));
  EXPECT_TRUE(verifySingbox(*plain.app).OK);
  // The paths to exempt exist or not, always three.
  EXPECT_EQ(WhitelistPaths(*plain.app),
            (std::vector<std::string>{plain.dir / "install/prog", plain.dir / "data", plain.dir / "install/prog/core/velmora-new-core"}));
}

TEST(IntegrityTest, DownloadRepairChecksSizeAndDigestBeforeReplacing) {
  struct Case {
    const char* what;
    int status;
    std::function<std::string(const std::string& good)> body;
    bool repaired;
    const char* logLine;
  };
  const Case cases[] = {
      {"512 KiB", 200, [](const std::string& g) { return g.substr(0, 512 * 1024); }, false, nullptr},
      {"wrong digest", 200, [](const std::string&) { return randomBytes((1 << 20) + 4096, 6); }, false, "singbox download hash mismatch"},
      {"server error", 500, [](const std::string&) { return std::string("oops"); }, false, "singbox download http 500"},
      {"good", 200, [](const std::string& g) { return g; }, true, "singbox restored by user-initiated download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.put(f.core(), "");
    f.serve(c.status, c.body(f.good));
    auto r = RepairSingboxByDownload(*f.app);
    EXPECT_EQ(r.OK, c.repaired);
    EXPECT_EQ(f.downloads(), 1);
    EXPECT_FALSE(std::filesystem::exists(f.core() + ".download"));
    if (c.repaired) {
      EXPECT_EQ(r.Source, "download");
      EXPECT_TRUE(files::readAll(f.core()).value_or("") == f.good);
      EXPECT_EQ(modeOf(f.core()), 0755u);
      EXPECT_TRUE(files::readAll(f.copy()).value_or("") == f.good);
    } else {
      EXPECT_EQ(files::fileSize(f.core()), 0) << "the executable is untouched";
      EXPECT_FALSE(r.NeedDownload);
      EXPECT_EQ(r.Reason, "核心组件不完整，仅 0 字节（可能被安全软件清空），下载修复失败，请将本软件安装目录加入杀毒软件白名单后重新安装");
    }
    if (c.logLine) EXPECT_NE(f.appLog().find(c.logLine), std::string::npos) << f.appLog();
  }
  // A good core is never downloaded again.
  Fixture f;
  f.put(f.core(), f.good);
  f.serve(200, f.good);
  EXPECT_TRUE(RepairSingboxByDownload(*f.app).OK);
  EXPECT_EQ(f.downloads(), 0);
}

TEST(IntegrityTest, NoDigestNoDownload) {
  Fixture f(false);
  f.put(f.core(), "");
  f.serve(200, randomBytes(2 << 20, 7));
  auto r = RepairSingboxByDownload(*f.app);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(f.downloads(), 0);
  EXPECT_EQ(r.Reason, "核心组件不完整，仅 0 字节（可能被安全软件清空），此版本未配置核心组件校验值，不能下载修复，请重新安装本软件");
  EXPECT_EQ(files::fileSize(f.core()), 0);
}

namespace {

// Stands in for the system's prompt: "allowed" runs the elevated step as the program would
// (after the administrator's rights have cleared what barred the user); otherwise it declines.
class PromptElevator final : public platform::Elevator {
 public:
  PromptElevator(const Fixture& f, bool allowed) : f_(f), allowed_(allowed) {}
  Result<> runInstaller(const std::string&) override { return fail("not here"); }
  Result<> grantNetAdmin(const std::string&) override { return fail("not here"); }
  Result<> installCore(const std::string& program, const std::string& staged) override {
    programs.push_back(program);
    if (!allowed_) return fail("用户取消了管理员授权，核心组件未修复");
    std::filesystem::remove_all(f_.core());
    return InstallStagedCore(f_.app->paths(), f_.app->settings(), staged);
  }
  std::vector<std::string> programs;

 private:
  const Fixture& f_;
  bool allowed_;
};

// The user may not write where a per-machine install keeps the core: a folder in the core's
// place bars every write of the user's here, as the system's folder rights do there.
void barCore(Fixture& f) {
  std::filesystem::create_directories(f.core() + "/held");
}

}  // namespace

TEST(IntegrityTest, WhereTheUserMayNotWriteTheRepairAsksForRightsOnce) {
  // The check at start only says what the repair will need.
  {
    Fixture f;
    f.put(f.copy(), f.good);
    barCore(f);
    PromptElevator prompt(f, true);
    f.app->elevator = &prompt;
    auto r = EnsureSingboxIntegrity(*f.app);
    EXPECT_FALSE(r.OK);
    EXPECT_TRUE(r.NeedDownload);
    EXPECT_NE(r.Reason.find("修复需要管理员授权"), std::string::npos) << r.Reason;
    EXPECT_TRUE(prompt.programs.empty()) << "no prompt the user did not ask for";
  }
  // The user's repair: the private copy goes in through the program's own elevated step.
  {
    Fixture f;
    f.put(f.copy(), f.good);
    barCore(f);
    PromptElevator prompt(f, true);
    f.app->elevator = &prompt;
    auto r = EnsureSingboxIntegrity(*f.app, true);
    EXPECT_TRUE(r.OK) << r.Reason;
    EXPECT_EQ(r.Source, "backup");
    ASSERT_EQ(prompt.programs.size(), 1u);
    EXPECT_EQ(prompt.programs[0], f.dir / "install/prog/velmora");
    EXPECT_TRUE(files::readAll(f.core()).value_or("") == f.good);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "data/core-repair/velmora-new-core")) << "the staged copy is removed";
  }
  // A download repair the user declines to elevate says why.
  {
    Fixture f;
    barCore(f);
    f.serve(200, f.good);
    PromptElevator prompt(f, false);
    f.app->elevator = &prompt;
    auto r = RepairSingboxByDownload(*f.app);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(prompt.programs.size(), 1u);
    EXPECT_NE(r.Reason.find("需要管理员授权才能修复（用户取消了管理员授权，核心组件未修复）"), std::string::npos) << r.Reason;
  }
}

// The elevated step trusts nothing the user could have written: only bytes of the build's digest.
TEST(IntegrityTest, TheElevatedStepPutsOnlyTheBuildsCoreInPlace) {
  struct Case {
    const char* what;
    bool withDigest;
    std::string staged;
    const char* error;
  };
  Fixture probe;
  const Case cases[] = {
      {"the build's core", true, probe.good, nullptr},
      {"another core", true, randomBytes(probe.good.size(), 9), "待修复的核心组件校验不通过"},
      {"a cut one", true, probe.good.substr(0, 1000), "待修复的核心组件不完整"},
      {"no digest to check against", false, probe.good, "此版本未配置核心组件校验值，不能以管理员身份修复"},
  };
  for (const auto& c : cases) {
    Fixture f(c.withDigest);
    f.put(f.dir / "staged", c.staged);
    auto r = InstallStagedCore(f.app->paths(), f.app->settings(), f.dir / "staged");
    if (!c.error) {
      EXPECT_TRUE(r) << c.what;
      EXPECT_TRUE(files::readAll(f.core()).value_or("") == f.good) << c.what;
      EXPECT_EQ(modeOf(f.core()), 0755u) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text, c.error) << c.what;
      EXPECT_FALSE(std::filesystem::exists(f.core())) << c.what;
    }
  }
  Fixture f;
  auto missing = InstallStagedCore(f.app->paths(), f.app->settings(), f.dir / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("读取待修复的核心组件失败：")) << missing.error().text;
}
