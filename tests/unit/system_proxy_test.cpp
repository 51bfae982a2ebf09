#include "legacy/system_proxy.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

#include "platform/fake/fake_key.hpp"
#include "test_support.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

// GNOME's settings stay inside this process (Windows' registry is the test prefix's own).
const bool kMemoryBackend = testing::setEnvironment("GSETTINGS_BACKEND", "memory");

class Interfaces final : public platform::NetCounterSource {
 public:
  Result<std::vector<platform::InterfaceCounters>> read() override { return list; }
  std::vector<platform::InterfaceCounters> list;
};

// Each store under test, arranged through the same value names.
struct Store {
  virtual ~Store() = default;
  virtual std::unique_ptr<platform::SettingsKey> open() = 0;
  virtual std::string id() = 0;
};

struct FakeStore : Store {
  std::shared_ptr<platform::FakeKey> key = std::make_shared<platform::FakeKey>();
  std::unique_ptr<platform::SettingsKey> open() override { return platform::openShared(key); }
  std::string id() override { return "fake"; }
};

struct FileStore : Store {
  testing::TempDir dir;
  std::unique_ptr<platform::SettingsKey> open() override { return platform::openFileKey(dir / "internet-settings.json"); }
  std::string id() override { return "file:" + dir / "internet-settings.json"; }
};

// The desktop's own store: GNOME's settings, or the Internet Settings key of the registry.
struct DesktopStore : Store {
  DesktopStore() {
    // Start from the store's defaults.
    auto k = open();
    (void)k->remove("ProxyEnable");
    (void)k->remove("ProxyServer");
    (void)k->remove("AutoConfigURL");
  }
  std::unique_ptr<platform::SettingsKey> open() override { return std::move(*platform::openDesktopKey()); }
  std::string id() override { return platform::kDesktopKeyId; }
};

template <typename S>
class SystemProxyTest : public ::testing::Test {
 protected:
  S store;
  testing::TempDir data;
  Interfaces interfaces;
  SystemProxy proxy{[this](const std::string&) -> Result<std::unique_ptr<platform::SettingsKey>> { return store.open(); },
                    store.id(), interfaces};

  ProxySettings now() { return *readProxySettings(*store.open()); }
  std::string backup() { return files::readAll(data / "proxy-backup.json").value_or("<none>"); }
};

using Stores = ::testing::Types<FakeStore, FileStore, DesktopStore>;
TYPED_TEST_SUITE(SystemProxyTest, Stores);

TYPED_TEST(SystemProxyTest, EnableThenRestoreFromNothing) {
  ASSERT_TRUE(this->store.open()->setNumber("ProxyEnable", 0));
  auto r = this->proxy.enableProxy(this->data.path());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(this->backup(), R"({"Enable":0,"Server":"","HadEnable":true,"HadServer":false,"Store":")" + this->store.id() + "\"}\n");
  EXPECT_TRUE(this->now().pointsAtLocal());
  EXPECT_EQ(this->now().Enable, 1u);
  EXPECT_FALSE(this->proxy.proxyReadyForInstall());

  ASSERT_TRUE(this->proxy.restoreProxy(this->data.path()));
  ProxySettings after = this->now();
  EXPECT_EQ(after.Enable, 0u);
  EXPECT_FALSE(after.HadServer);
  EXPECT_EQ(this->backup(), "<none>");
  EXPECT_TRUE(this->proxy.restoreProxy(this->data.path())) << "nothing to restore is fine";
}

TYPED_TEST(SystemProxyTest, AnInactiveServerOfAnotherProgramComesBack) {
  auto key = this->store.open();
  ASSERT_TRUE(key->setNumber("ProxyEnable", 0));
  ASSERT_TRUE(key->setText("ProxyServer", "10.1.2.3:3128"));
  ASSERT_TRUE(this->proxy.enableProxy(this->data.path()));
  EXPECT_TRUE(this->now().pointsAtLocal());
  ASSERT_TRUE(this->proxy.restoreProxy(this->data.path()));
  EXPECT_EQ(this->now().Server, "10.1.2.3:3128");
  EXPECT_EQ(this->now().Enable, 0u);
}

TYPED_TEST(SystemProxyTest, AnotherProxyIsNeverTakenOver) {
  auto key = this->store.open();
  ASSERT_TRUE(key->setText("ProxyServer", "10.1.2.3:3128"));
  ASSERT_TRUE(key->setNumber("ProxyEnable", 1));
  auto r = this->proxy.enableProxy(this->data.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "检测到其他系统代理/PAC，请先断开旧客户端；新服不会覆盖它");
  EXPECT_EQ(this->backup(), "<none>");
  EXPECT_EQ(this->now().Server, "10.1.2.3:3128");
}

TYPED_TEST(SystemProxyTest, UserChangeWhileInForceSurvivesRestore) {
  ASSERT_TRUE(this->store.open()->setNumber("ProxyEnable", 0));
  ASSERT_TRUE(this->proxy.enableProxy(this->data.path()));
  ASSERT_TRUE(this->store.open()->setText("ProxyServer", "10.9.9.9:8888"));
  ASSERT_TRUE(this->proxy.restoreProxy(this->data.path()));
  EXPECT_EQ(this->now().Server, "10.9.9.9:8888");
  EXPECT_EQ(this->now().Enable, 1u);
  EXPECT_EQ(this->backup(), "<none>");
}

TYPED_TEST(SystemProxyTest, OldTunAdapterBlocks) {
  this->interfaces.list = {{"VelmoraNewTun", true, false, 0, 0}};
  EXPECT_EQ(this->proxy.proxyAvailable().error().text, "检测到旧版TUN正在运行，请先断开旧版后测试新服");
  auto own = this->proxy.enableProxy(this->data.path(), /*ownTun=*/true);
  EXPECT_TRUE(own) << "the connection's own adapter is not old: " << own.error().text;
  ASSERT_TRUE(this->proxy.restoreProxy(this->data.path()));
  this->interfaces.list = {{"VelmoraNewTun", false, false, 0, 0}};
  EXPECT_TRUE(this->proxy.proxyAvailable());
}

// Cases only the fake can arrange: values GNOME cannot hold, and failures.
using FakeProxyTest = SystemProxyTest<FakeStore>;

TEST_F(FakeProxyTest, PacBackupOfLocalServerAndDamagedBackup) {
  auto& v = store.key->values;
  v["AutoConfigURL"] = std::string("http://pac.example/proxy.pac");
  EXPECT_EQ(proxy.proxyAvailable().error().text, "检测到其他系统代理/PAC，请先断开旧客户端；新服不会覆盖它");
  v.clear();

  v["ProxyEnable"] = uint64_t(0);
  v["ProxyServer"] = std::string("127.0.0.1:20880");
  ASSERT_TRUE(proxy.enableProxy(data.path()));
  ASSERT_TRUE(proxy.restoreProxy(data.path()));
  EXPECT_EQ(std::get<uint64_t>(v["ProxyEnable"]), 0u);
  EXPECT_EQ(std::get<std::string>(v["ProxyServer"]), "127.0.0.1:20880") << "a backed-up local address stays";

  ASSERT_TRUE(files::writeAtomic(data / "proxy-backup.json", "{broken", 0600));
  auto r = proxy.restoreProxy(data.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("无法读取原系统代理设置：")) << r.error().text;
  EXPECT_EQ(backup(), "{broken") << "a damaged backup is kept";

  v["ProxyEnable"] = uint64_t(1) << 33;
  EXPECT_EQ(proxy.readCurrent().error().text, "Windows 代理开关数值无效");
}

TEST_F(FakeProxyTest, ReadBackFailuresAreReported) {
  auto& k = *store.key;
  k.values["ProxyEnable"] = uint64_t(0);
  k.ignoreWrites["ProxyServer"] = true;
  EXPECT_EQ(proxy.enableProxy(data.path()).error().text, "Windows 系统代理地址未成功设置");
  EXPECT_NE(backup(), "<none>") << "the backup stays for the restore";
  k.ignoreWrites.clear();
  k.ignoreWrites["ProxyEnable"] = true;
  EXPECT_EQ(proxy.enableProxy(data.path()).error().text, "Windows 系统代理未成功启用");
  k.ignoreWrites.clear();
  ASSERT_TRUE(proxy.restoreProxy(data.path()));
  EXPECT_EQ(k.values.count("ProxyServer"), 0u);

  k.values["ProxyEnable"] = uint64_t(0);
  ASSERT_TRUE(proxy.enableProxy(data.path()));
  k.ignoreWrites["ProxyEnable"] = true;
  EXPECT_EQ(proxy.restoreProxy(data.path()).error().text, "Windows 系统代理开关尚未恢复");
  k.ignoreWrites.clear();
  k.failures["set:ProxyEnable"] = "access denied";
  EXPECT_EQ(proxy.restoreProxy(data.path()).error().text, "access denied");
  k.failures.clear();
  ASSERT_TRUE(proxy.restoreProxy(data.path()));
  EXPECT_GE(k.notifications, 2);
}

// The store can change between the backup and the restore (the setting changed, or "auto"
// chose another store after a crash): the values go back where they came from.
TEST(ProxyStoreTest, RestoreGoesToTheStoreTheBackupNames) {
  testing::TempDir data;
  Interfaces interfaces;
  auto a = std::make_shared<platform::FakeKey>(), b = std::make_shared<platform::FakeKey>();
  a->storeId = "A";
  b->storeId = "B";
  a->values["ProxyEnable"] = uint64_t(0);
  a->values["ProxyServer"] = std::string("10.0.0.9:3128");
  b->values["ProxyEnable"] = uint64_t(1);
  b->values["ProxyServer"] = std::string("10.0.0.7:8080");
  const auto b0 = b->values;
  auto opener = [&](const std::string& id) -> Result<std::unique_ptr<platform::SettingsKey>> {
    if (id == "A") return platform::openShared(a);
    if (id == "B") return platform::openShared(b);
    return fail("unknown store " + id);
  };
  ASSERT_TRUE(SystemProxy(opener, "A", interfaces).enableProxy(data.path()));
  EXPECT_EQ(std::get<std::string>(a->values["ProxyServer"]), "127.0.0.1:20880");
  ASSERT_TRUE(SystemProxy(opener, "B", interfaces).restoreProxy(data.path()));
  EXPECT_EQ(std::get<uint64_t>(a->values["ProxyEnable"]), 0u);
  EXPECT_EQ(std::get<std::string>(a->values["ProxyServer"]), "10.0.0.9:3128");
  EXPECT_EQ(b->values, b0) << "the current store is not touched";
}

TEST(ProxyStoreTest, DesktopStoreKeepsPerSchemeServerLists) {
  auto key = std::move(*platform::openDesktopKey());
  ASSERT_TRUE(key->setText("ProxyServer", "http=a.example:3128;https=b.example:3129"));
  EXPECT_EQ(*key->readText("ProxyServer"), std::optional<std::string>("http=a.example:3128;https=b.example:3129"));
  ASSERT_TRUE(key->setText("ProxyServer", "c.example:80"));
  EXPECT_EQ(*key->readText("ProxyServer"), std::optional<std::string>("c.example:80"));
  EXPECT_TRUE(*key->remove("ProxyServer"));
  EXPECT_EQ(*key->readText("ProxyServer"), std::nullopt);
  EXPECT_EQ(*key->readText("AutoConfigURL"), std::nullopt);
  EXPECT_EQ(chooseProxyStore("file", "/x/internet-settings.json"), "file:/x/internet-settings.json");
}

}  // namespace
}  // namespace vlm
