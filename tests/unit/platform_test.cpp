#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <sys/stat.h>
#include <variant>

#include "platform/net_counters.hpp"
#include "platform/paths.hpp"
#include "platform/secret_store.hpp"
#include "platform/single_instance.hpp"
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

TEST(PlatformTest, SecondInstanceGetsTheFirstOnesAnswer) {
  testing::TempDir dir;
  auto first = platform::acquireInstance(dir / "data", "com.example.test");
  ASSERT_TRUE(first);
  auto* lock = std::get_if<std::unique_ptr<platform::InstanceLock>>(&*first);
  ASSERT_NE(lock, nullptr);
  (*lock)->listen([] { return std::string("http://127.0.0.1:1/#token=t"); });

  auto second = platform::acquireInstance(dir / "data", "com.example.test");
  ASSERT_TRUE(second);
  auto* s = std::get_if<platform::SecondStart>(&*second);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->reply, "http://127.0.0.1:1/#token=t");

  first->emplace<platform::SecondStart>();  // releases the lock
  auto third = platform::acquireInstance(dir / "data", "com.example.test");
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*third));
}

TEST(PlatformTest, SecretsRoundTripOnlyUnderTheirOwnKey) {
  testing::TempDir dir;
  platform::SecretStore store(dir / "data/secret.key");
  EXPECT_FALSE(store.unprotect("v1:AAAA")) << "no key yet";
  auto sealed = store.protect("demo-password-1");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("v1:"));
  EXPECT_EQ(sealed->find("demo-password-1"), std::string::npos);
  EXPECT_NE(*store.protect("demo-password-1"), *sealed) << "a fresh nonce every time";
  EXPECT_EQ(*store.unprotect(*sealed), "demo-password-1");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string tampered = *sealed;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';  // inside the nonce: every bit of it counts
  for (const std::string& bad : {tampered, std::string("demo-password-1"), std::string("v1:!!!"), std::string()}) {
    EXPECT_EQ(store.unprotect(bad).error().text, "无法读取已保存的密码") << bad;
  }
  platform::SecretStore other(dir / "other.key");
  ASSERT_TRUE(other.protect("x"));
  EXPECT_FALSE(other.unprotect(*sealed)) << "another user's key cannot open it";
}

}  // namespace
}  // namespace vlm
