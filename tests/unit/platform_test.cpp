#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "platform/launcher.hpp"
#include "platform/net_counters.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "test_support.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A leftover TUN interface that is switched on but has no carrier is still "up": the check
// for an old TUN must see it; only traffic counting needs the carrier.
TEST(PlatformTest, InterfaceUpIsTheUpFlagAlone) {
  struct Case {
    unsigned flags;
    bool up, operational;
  } cases[] = {
      {IFF_UP, true, false},
      {IFF_UP | IFF_RUNNING, true, true},
      {IFF_RUNNING, false, false},
      {0, false, false},
  };
  for (const auto& c : cases) {
    auto s = platform::interfaceStateFromFlags(c.flags);
    EXPECT_EQ(s.up, c.up) << c.flags;
    EXPECT_EQ(s.operational, c.operational) << c.flags;
  }
}

TEST(PlatformTest, ConfigFolderFollowsXdgThenHome) {
  EnvGuard g1("XDG_CONFIG_HOME"), g2("HOME");
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg"},
      {"relative/cfg", "/home/u", "/home/u/.config"},
      {nullptr, "/home/u", "/home/u/.config"},
      {"", "", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto r = platform::userConfigDir();
    if (c.want) {
      EXPECT_EQ(r.value_or("<error>"), c.want);
    } else {
      EXPECT_FALSE(r.has_value());
    }
  }
}

TEST(PlatformTest, DownloadFolderReadsTheUserDirsFile) {
  EnvGuard g1("XDG_CONFIG_HOME"), g2("HOME");
  testing::TempDir dir;
  ::setenv("HOME", dir.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*platform::downloadDir(), dir / "Downloads");
  ASSERT_TRUE(files::makeDirs(dir / ".config", 0700));
  ASSERT_TRUE(files::writeAtomic(dir / ".config/user-dirs.dirs", "# c\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", 0600));
  EXPECT_EQ(*platform::downloadDir(), dir / "下载");
}

// The Linux store's own key file: private to the user, and a text sealed under one key does
// not open under another.
TEST(PlatformTest, SecretKeyFileIsPrivateAndOnlyItsOwnTextsOpen) {
  testing::TempDir dir;
  platform::SecretStore store(dir / "data/secret.key");
  EXPECT_FALSE(store.unprotect("v1:AAAA")) << "no key yet";
  auto sealed = store.protect("demo-password-1");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("v1:"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string tampered = *sealed;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';  // inside the nonce: every bit of it counts
  EXPECT_FALSE(store.unprotect(tampered));
  platform::SecretStore other(dir / "other.key");
  ASSERT_TRUE(other.protect("x"));
  EXPECT_FALSE(other.unprotect(*sealed)) << "another user's key cannot open it";
}

}  // namespace
}  // namespace vlm

namespace vlm {
namespace {

// "浏览器打开" must not fail silently: an opener that finds no browser says so, with the address.
TEST(PlatformTest, AnOpenerThatFindsNoBrowserIsReported) {
  testing::TempDir dir;
  EnvGuard path("PATH");
  struct Case {
    const char* what;
    const char* script;  // the stand-in xdg-open's body; gio is absent
    bool opened;
  } cases[] = {
      {"a browser took it", "exit 0", true},
      {"no browser (xdg-open's 3)", "exit 3", false},
      {"the action failed (4)", "exit 4", false},
      {"still waiting on a browser", "exec /bin/sleep 10", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "bin");
    std::filesystem::create_directories(dir / "bin");
    ASSERT_TRUE(files::writeAtomic(dir / "bin/xdg-open", std::string("#!/bin/sh\n") + c.script + "\n", 0755));
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    auto r = platform::openURL("https://www.velmora.test/pay");
    EXPECT_EQ(r.has_value(), c.opened) << c.what;
    if (!r) {
      EXPECT_TRUE(r.error().text.ends_with("请手动在浏览器中打开：https://www.velmora.test/pay")) << r.error().text;
      EXPECT_TRUE(r.error().text.starts_with("xdg-open 未能打开浏览器（退出码 ")) << r.error().text;
    }
  }
}

}  // namespace
}  // namespace vlm
