// On Windows (Wine): the pinned Authenticode check over setup programs the signing tool really
// signed, and the handle an installer is checked and started through.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "legacy/update_signature.hpp"
#include "platform/elevation.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

using namespace vlm;

namespace {

// Made by sandbox/signed-update at build time: our and another publisher's signed programs.
std::string signedDir() {
  const char* d = std::getenv("VLM_SIGNED_UPDATE");
  return d ? d : "";
}

}  // namespace

TEST(UpdateSignatureWindows, OnlyOurSignerOverTheWholeProgram) {
  const std::string dir = signedDir();
  ASSERT_FALSE(dir.empty()) << "VLM_SIGNED_UPDATE not set";
  const std::string pin(text::trimSpace(files::readAll(dir + "/signer_sha256").value_or("")));
  const std::string ours = files::readAll(dir + "/setup.ours.exe").value_or("");
  ASSERT_EQ(pin.size(), 64u);
  ASSERT_FALSE(ours.empty());
  std::string changed = ours;
  changed[changed.size() / 3] ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"ours", ours, true},
      {"another publisher's", files::readAll(dir + "/setup.other.exe").value_or(""), false},
      {"unsigned", files::readAll(dir + "/setup.none.exe").value_or(""), false},
      {"a byte changed after signing", changed, false},
  };
  auto folder = files::makeTempDir(dir, "case-");
  ASSERT_TRUE(folder);
  for (const auto& c : cases) {
    const std::string path = *folder + "/setup.exe";
    ASSERT_TRUE(files::writeAtomic(path, c.bytes, 0600));
    auto f = platform::openInstallerHeld(path);
    ASSERT_TRUE(f) << f.error().text;
    auto r = verifyAuthenticode(*f, static_cast<long long>(c.bytes.size()), pin);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << ": " << (r ? std::string() : r.error().text);
  }
}

TEST(UpdateSignatureWindows, TheHeldInstallerCannotBeChangedOrDeleted) {
  const std::string dir = signedDir();
  ASSERT_FALSE(dir.empty()) << "VLM_SIGNED_UPDATE not set";
  auto folder = files::makeTempDir(dir, "held-");
  ASSERT_TRUE(folder);
  const std::string path = *folder + "/setup.exe", other = *folder + "/other.exe";
  ASSERT_TRUE(files::writeAtomic(path, "checked bytes", 0600));
  ASSERT_TRUE(files::writeAtomic(other, "other bytes", 0600));
  {
    auto held = platform::openInstallerHeld(path);
    ASSERT_TRUE(held) << held.error().text;
    // Reading stays shared: the system loads the program from this file while it is held.
    EXPECT_TRUE(files::openRead(path));
    EXPECT_FALSE(files::openReadWrite(path)) << "opened for writing while held";
    // Windows refuses the delete outright; Wine only marks it for when the last handle closes.
    // Either way no other bytes can take the name while it is held.
    (void)files::removeFile(path);
    EXPECT_FALSE(files::replaceFile(other, path)) << "replaced while held";
    EXPECT_FALSE(files::createFile(path, 0600, files::Create::Truncate)) << "rewritten while held";
    char b[7];
    ASSERT_TRUE(held->readAt(0, b, sizeof b));
    EXPECT_EQ(std::string(b, sizeof b), "checked");
  }
  EXPECT_TRUE(files::createFile(path, 0600, files::Create::Truncate)) << "still locked after the handle closed";
}

TEST(UpdateSignatureWindows, TheHeldInstallerStillStarts) {
  const std::string dir = signedDir();
  ASSERT_FALSE(dir.empty()) << "VLM_SIGNED_UPDATE not set";
  auto folder = files::makeTempDir(dir, "start-");
  ASSERT_TRUE(folder);
  // A program that prints its usage and ends stands in for the setup program.
  const std::string path = *folder + "/setup.exe";
  auto program = files::readAll(CHILD_TOOL);
  ASSERT_TRUE(program);
  ASSERT_TRUE(files::writeAtomic(path, *program, 0600));
  auto held = platform::openInstallerHeld(path);
  ASSERT_TRUE(held) << held.error().text;
  // The system opens the program to run it while our handle denies only writing and deleting.
  auto started = platform::systemElevator().runInstaller(path);
  EXPECT_TRUE(started) << started.error().text;
}
