#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

TEST(SettingsTest, FileOverridesDefaultsAndRefusesWhatItDoesNotKnow) {
  EXPECT_EQ(applySettingsText(defaultSettings(), R"({"serve_port":0})", "f")->servePort, 0);
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"serve_port":"80"})", "设置文件 f：serve_port 应为 0 到 65535 的整数"},
      {R"({"serve_port":70000})", "设置文件 f：serve_port 应为 0 到 65535 的整数"},
      {R"({"serve_prot":1})", "设置文件 f：未知的设置 serve_prot"},
      {R"([1])", "设置文件 f 不是 JSON 对象"},
      {"{", "设置文件 f 不是 JSON 对象"},
      {R"({"update_signer_sha256":"abc"})", "设置文件 f：update_signer_sha256 应为 64 位十六进制文本或空"},
      {R"({"update_signer_sha256":"zz00000000000000000000000000000000000000000000000000000000000000"})",
       "设置文件 f：update_signer_sha256 应为 64 位十六进制文本或空"},
  };
  for (const auto& c : bad) EXPECT_EQ(applySettingsText(defaultSettings(), c.text, "f").error().text, c.error);
  // The publisher is unnamed unless a build names it.
  EXPECT_EQ(defaultSettings().updateSignerSha256, "");
  EXPECT_EQ(defaultSettings().updateKeyring, "");
  const std::string pin(64, 'A');
  auto named = applySettingsText(defaultSettings(), R"({"update_signer_sha256":")" + pin + R"(","update_keyring":"/k.gpg"})", "f");
  ASSERT_TRUE(named) << named.error().text;
  EXPECT_EQ(named->updateSignerSha256, pin);
  EXPECT_EQ(named->updateKeyring, "/k.gpg");
}

TEST(SettingsTest, ExplicitFileWinsOverTheOneBesideTheProgram) {
  testing::TempDir dir;
  EXPECT_EQ(loadSettings(dir.path(), "")->servePort, defaultSettings().servePort);
  ASSERT_TRUE(files::writeAtomic(dir / "velmora-settings.json", R"({"serve_port":1111})", 0644));
  ASSERT_TRUE(files::writeAtomic(dir / "mine.json", R"({"serve_port":2222})", 0644));
  EXPECT_EQ(loadSettings(dir.path(), "")->servePort, 1111);
  EXPECT_EQ(loadSettings(dir.path(), dir / "mine.json")->servePort, 2222);
  EXPECT_FALSE(loadSettings(dir.path(), dir / "missing.json"));
}

}  // namespace
}  // namespace vlm
