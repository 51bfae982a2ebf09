// Update feeds, installer URLs, downloads and the installer start, against a loopback site.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <mutex>

#include "fake_provider.hpp"
#include "legacy/update.hpp"
#include "legacy/update_signature.hpp"
#include "util/hex.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

using namespace vlm;
using vlm::testing::FakeProvider;
using vlm::testing::TempDir;

namespace {

// Builds the start of a Debian package: the 8-byte ar magic, a 60-byte member header for
// debian-binary and its 4-byte content "2.0\n", 72 bytes together. The resize pads with 'd' up to
// the asked size, so a size below 72 would cut the header instead. Two sizes above 72 give files
// that differ in length alone, which the installer test relies on.
std::string debPackage(size_t size) {
  std::string s = "!<arch>\n";
  s += "debian-binary   1700000000  0     0     100644  4         `\n";
  s += "2.0\n";
  s.resize(size, 'd');
  return s;
}

// The smallest file that reads as a Portable Executable: headers, one section entry.
std::string portableExecutable() {
  // The 64-byte DOS header; the little-endian word at 0x3c gives the offset of the PE signature,
  // here 64, right behind it. The parts add up to 64 + 4 + 20 + 96 + 40 = 224 bytes, so dropping
  // one byte cuts the section entry.
  std::string s(64, '\0');
  s[0] = 'M';
  s[1] = 'Z';
  s[0x3c] = 64;
  // The explicit length keeps the two NUL bytes; built from the bare literal, the string would end
  // after "PE".
  s += std::string("PE\0\0", 4);
  std::string fileHeader(20, '\0');
  fileHeader[2] = 1;    // one section
  fileHeader[16] = 96;  // optional header size
  s += fileHeader;
  std::string optional(96, '\0');
  // 0x0b then 0x01 is 0x10b in little-endian order, the magic of a PE32 optional header.
  optional[0] = 0x0b;
  optional[1] = 0x01;
  s += optional;
  s += std::string(40, '\0');
  return s;
}

// A Portable Executable the signing tool accepts: PE32 headers with all sixteen data
// directories, one section of bytes after them.
std::string signablePortableExecutable() {
  // Headers fill the first 0x200 bytes and the section the next 0x200, so the unsigned file is
  // 0x400 bytes long. Tests index into it by these offsets.
  std::string s(0x200, '\0');
  auto put16 = [&](size_t at, uint16_t v) { s[at] = char(v & 0xff), s[at + 1] = char(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, uint16_t(v & 0xffff)), put16(at + 2, uint16_t(v >> 16)); };
  s[0] = 'M', s[1] = 'Z';
  put32(0x3c, 0x40);
  s.replace(0x40, 4, std::string("PE\0\0", 4));
  // The file header follows the 4-byte signature at 0x40, so coff is 0x44, opt is 0x58 and the
  // section entry starts at 0x58 + 224 = 0x138. That entry is 40 bytes and ends at 0x160, inside
  // the header block.
  const size_t coff = 0x44, opt = coff + 20, section = opt + 224;
  put16(coff, 0x14c);
  put16(coff + 2, 1);
  // 224 is the 96 fixed bytes of a PE32 optional header plus sixteen directories of 8 bytes. The
  // signing tool records the certificate table in the fifth of them, so the directory array has to
  // be there.
  put16(coff + 16, 224);
  put16(coff + 18, 0x102);
  put16(opt, 0x10b);
  put32(opt + 28, 0x400000);
  put32(opt + 32, 0x1000);
  // File alignment 0x200 matches the size of headers set below and the section's raw size and raw
  // offset, so the headers and the section data meet without a gap.
  put32(opt + 36, 0x200);
  put32(opt + 56, 0x2000);
  put32(opt + 60, 0x200);
  put16(opt + 68, 2);
  put32(opt + 92, 16);
  s.replace(section, 5, ".text");
  put32(section + 8, 0x1000);
  put32(section + 12, 0x1000);
  // Raw size and raw offset, both 0x200: they must match the 0x200 bytes appended by the loop
  // below.
  put32(section + 16, 0x200);
  put32(section + 20, 0x200);
  put32(section + 36, 0x60000020);
  for (int i = 0; i < 0x200; ++i) s += char(i * 7);
  return s;
}

// Runs a command and fails the test if it does not exit with 0. ASSERT_EQ needs a void function,
// and it returns from here alone: the caller goes on after a failed command, so results are
// checked again where they matter. Output is discarded; the command text is the failure message.
void shell(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// The bytes are viewed as unsigned because char may be signed, while the hex helper takes a span
// of uint8_t.
std::string hexOf(const std::string& raw) {
  return toHex(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

// Two publishers made for the test: "ours" and "other", each with an Authenticode certificate
// and key and an OpenPGP key; `keyring` holds only ours.
struct Publishers {
  // Holds the keys, the certificates and the scratch files of the signing helpers. The members are
  // destroyed after the destructor body, so the agents are told to quit before this folder's own
  // destructor runs.
  TempDir dir;
  std::string oursPin, otherPin, keyring;
  Publishers() {
    for (const char* who : {"ours", "other"}) {
      const std::string w = who;
      // A self-signed RSA certificate valid for two days, with an unencrypted key so that signing
      // asks for nothing. In these commands "/" binds tighter than "+", so each path is joined
      // before it is placed between the quotes.
      shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + w + " -keyout '" + dir / (w + ".key") +
            "' -out '" + dir / (w + ".crt") + "'");
      // The pin is taken over the DER form, so the PEM certificate is converted first; hashing the
      // .crt text would give another value.
      shell("openssl x509 -in '" + dir / (w + ".crt") + "' -outform DER -out '" + dir / (w + ".der") + "'");
      const std::string home = dir / ("gnupg-" + w);
      // One GnuPG home for each publisher keeps the secret keys apart, so signing needs no key
      // selection: each home has a single key. The folder is limited to its owner because gpg
      // complains about a home that others can enter.
      std::filesystem::create_directory(home);
      std::filesystem::permissions(home, std::filesystem::perms::owner_all);
      shell("gpg --homedir '" + home + "' --batch --passphrase '' --quick-gen-key '" + w + " <" + w +
            "@velmora.test>' ed25519 sign never");
    }
    // A pin is the SHA-256 of the whole DER certificate, written in hex. A missing file would be
    // hashed as empty text, but the shell call that should have made it has failed the test by
    // then.
    oursPin = hexOf(crypto::sha256(files::readAll(dir / "ours.der").value_or("")));
    otherPin = hexOf(crypto::sha256(files::readAll(dir / "other.der").value_or("")));
    keyring = dir / "ours.gpg";
    // Exports the public key in binary form, the file that Settings::updateKeyring later points
    // to.
    shell("gpg --homedir '" + dir / "gnupg-ours" + "' --batch --export --output '" + keyring + "'");
  }
  // gpg starts a background agent for each home folder and leaves it running; without this step
  // the agents would outlive the test. Errors are ignored, since there may be no agent to stop.
  ~Publishers() {
    for (const char* who : {"ours", "other"}) {
      (void)std::system(("gpgconf --homedir '" + dir / (std::string("gnupg-") + who) + "' --kill gpg-agent >/dev/null 2>&1").c_str());
    }
  }
  // Signs through fixed file names and returns the signed bytes, so calls can follow one another
  // but not overlap. The old output is removed first, so a failed signing yields an empty string
  // and not the result of the previous call.
  std::string signExe(const std::string& who, const std::string& bytes) {
    EXPECT_TRUE(files::writeAtomic(dir / "in.exe", bytes, 0600));
    (void)files::removeFile(dir / "out.exe");
    shell("osslsigncode sign -certs '" + dir / (who + ".crt") + "' -key '" + dir / (who + ".key") + "' -in '" +
          dir / "in.exe" + "' -out '" + dir / "out.exe" + "'");
    return files::readAll(dir / "out.exe").value_or("");
  }
  // Returns a binary detached OpenPGP signature over the bytes. The output name is reused, and
  // --yes lets gpg overwrite the signature of the previous call without asking.
  std::string signDetached(const std::string& who, const std::string& bytes) {
    EXPECT_TRUE(files::writeAtomic(dir / "in.deb", bytes, 0600));
    shell("gpg --homedir '" + dir / ("gnupg-" + who) + "' --batch --yes --detach-sign --output '" + dir / "out.sig" +
          "' '" + dir / "in.deb" + "'");
    return files::readAll(dir / "out.sig").value_or("");
  }
};

// Stands in for the privileged start of an installer: it runs nothing and records what it was
// asked to run. The path is recorded before failWith is looked at, so a refused start also counts
// as a call.
class RecordingElevator final : public platform::Elevator {
 public:
  Result<> runInstaller(const std::string& path) override {
    std::lock_guard lock(mu);
    calls.push_back(path);
    if (!failWith.empty()) return fail(failWith);
    return {};
  }
  // Shares the record and the failure switch with runInstaller; the "setcap " prefix tells the two
  // kinds of call apart.
  Result<> grantNetAdmin(const std::string& program) override { return runInstaller("setcap " + program); }
  std::mutex mu;
  std::vector<std::string> calls;
  std::string failWith;
};

// Plays the owner that must stop the connection before an install. Both methods note their step
// first and then fail if a text is set, so steps shows how far an install got even when it was
// refused.
class RecordingOwner final : public LegacyOwner {
 public:
  std::string apiRoot() const override { return "https://api.velmora.test"; }
  Result<> stopAndHoldForInstall(const std::function<Result<>()>& then) override {
    steps.push_back("stop");
    if (!stopError.empty()) return fail(stopError);
    // The continuation runs inside this call and its result is handed back, so an installer error
    // travels through the stop step to the caller. With stopError set the continuation is not run.
    return then();
  }
  Result<> proxyReadyForInstall() override {
    steps.push_back("ready");
    if (!readyError.empty()) return fail(readyError);
    return {};
  }
  std::vector<std::string> steps;
  std::string stopError, readyError;
};

// One app wired to the loopback site, with the elevator, the owner and the progress events
// recorded. The order of the members matters: app is declared last and so destroyed first, while
// the objects it points to and the progress vector its callback writes to still exist.
struct Fixture {
  FakeProvider site;
  TempDir dir;
  RecordingElevator elevator;
  RecordingOwner owner;
  std::vector<int> progress;
  std::unique_ptr<LegacyApp> app;
  // `elsewhere`: more "host:port" names for the site, or for another server ("host:port" -> port).
  explicit Fixture(const std::vector<std::string>& elsewhere = {}, const std::map<std::string, int>& others = {},
                   const std::function<void(Settings&)>& tune = {}) {
    Settings s = site.settings();
    // The tune callback runs before the names below are added, so an entry it makes in connectTo
    // under one of those names is overwritten. It is needed here because the app receives its
    // settings at construction.
    if (tune) tune(s);
    for (const char* host : {"code", "bucket", "objects"}) {
      // The URLs keep their real-looking host names and the https port, while the connection goes
      // to the loopback port; the site then picks its answer by host name.
      s.connectTo[std::string(host) + ".velmora.test:443"] = "127.0.0.1:" + std::to_string(site.port());
    }
    for (const auto& name : elsewhere) s.connectTo[name] = "127.0.0.1:" + std::to_string(site.port());
    // Written last, so an entry here overrides the same name given in elsewhere.
    for (const auto& [name, port] : others) s.connectTo[name] = "127.0.0.1:" + std::to_string(port);
    app = std::make_unique<LegacyApp>(Paths{dir / "prog", dir / "data"}, nullptr, s);
    app->elevator = &elevator;
    app->setOwner(&owner);
    app->emitOverride = [this](const std::string& name, const json& data) {
      if (name == "update:progress") progress.push_back(data.get<int>());
    };
  }
  // Serves a feed with the shape {"linux": {"version": ..., "url": ...}}. The version and the URL
  // are passed separately so that a test can make them disagree.
  void feed(const std::string& host, const std::string& path, const std::string& version, const std::string& url) {
    site.answer(host, "GET", path, 200, json{{"linux", {{"version", version}, {"url", url}}}}.dump());
  }
  void file(const std::string& host, const std::string& path, std::string body, int status = 200) {
    // The handler is kept and runs later on a server thread, so it holds its own copies of the
    // body and the status.
    site.on(host, "GET", path, [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }
  // Names in the download folder, sorted because directory iteration has no fixed order. A folder
  // that does not exist counts as empty, which is the state when a download is refused before
  // anything is written.
  std::vector<std::string> updateFiles() {
    std::vector<std::string> names;
    if (!std::filesystem::exists(dir / "data/updates")) return names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "data/updates")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The feed's path on the code site, and a download URL on the API host whose version 2.2.0 is
// newer than the running 2.1.9, so it passes the version check.
constexpr const char* kCodeFeed = "/velmora/client/raw/master/update.json";
constexpr const char* kSiteDeb = "https://api.velmora.test/apps/velmora-2.2.0-amd64.deb";

}  // namespace

TEST(UpdateTest, VersionTexts) {
  for (const char* good : {"2.1.9", "0.0.0", "65535.0.1", " 2.1.10\n"}) EXPECT_TRUE(parseVersionText(good)) << good;
  for (const char* bad : {"2.1", "2.1.9.1", "02.1.9", "2.1.65536", "", "2..9", "+2.1.9", "2.1.9a", "2. 1.9", "1.2.3."}) {
    EXPECT_FALSE(parseVersionText(bad)) << bad;
  }
  EXPECT_GT(compareVersions("2.1.10", "2.1.9"), 0);
  EXPECT_LT(compareVersions("2.0.99", "2.1.0"), 0);
  EXPECT_EQ(compareVersions("2.1.9", "2.1.9"), 0);
}

TEST(UpdateTest, OnlyThreeInstallerURLForms) {
  // The provider is a temporary and is gone after this line; the URL check judges the text against
  // the settings and needs no server.
  Settings s = FakeProvider().settings();
  const UpdateFlavour deb = linuxFlavour(), exe = windowsFlavour();
  struct Case {
    const UpdateFlavour* flavour;
    const char* url;
    const char* version;
  };
  // An empty version means the URL is refused. The accepted forms are /apps/ on the API host,
  // /velmora/ on the bucket and a release download on the code site. The refused rows mostly
  // change one thing, even a harmless-looking one such as an explicit :443, a bare "?" or a
  // percent-encoded letter. The attachment host is refused here too: it may be reached by a
  // redirect, not named directly.
  const Case cases[] = {
      {&deb, "https://api.velmora.test/apps/velmora-2.2.0-amd64.deb", "2.2.0"},
      {&deb, "https://bucket.velmora.test/velmora/velmora-2.2.0-amd64.deb", "2.2.0"},
      {&deb, "https://code.velmora.test/velmora/client/releases/download/v1.0/velmora-2.2.0-amd64.deb", "2.2.0"},
      {&exe, "https://api.velmora.test/apps/velmora-2.2.0-setup.exe", "2.2.0"},
      {&exe, "https://api.velmora.test/apps/velmora-2.2.0-amd64.deb", ""},
      {&deb, "https://api.velmora.test/apps/velmora-2.2.0-setup.exe", ""},
      {&deb, "http://api.velmora.test/apps/velmora-2.2.0-amd64.deb", ""},
      {&deb, "https://api.velmora.test:443/apps/velmora-2.2.0-amd64.deb", ""},
      {&deb, "https://api.velmora.test/apps/velmora-2.2.0-amd64.deb?x=1", ""},
      {&deb, "https://api.velmora.test/apps/velmora-2.2.0-amd64.deb?", ""},
      {&deb, "https://api.velmora.test/apps/velmora-2.2.0-amd64.deb#f", ""},
      {&deb, "https://u@api.velmora.test/apps/velmora-2.2.0-amd64.deb", ""},
      {&deb, "https://api.velmora.test/apps/other-2.2.0-amd64.deb", ""},
      {&deb, "https://api.velmora.test/apps/velmora-2.2-amd64.deb", ""},
      {&deb, "https://api.velmora.test/apps/velmora-02.2.0-amd64.deb", ""},
      {&deb, "https://api.velmora.test/apps/x/velmora-2.2.0-amd64.deb", ""},
      {&deb, "https://api.velmora.test/apps/%76elmora-2.2.0-amd64.deb", ""},
      {&deb, "https://bucket.velmora.test/apps/velmora-2.2.0-amd64.deb", ""},
      {&deb, "https://evil.test/velmora/velmora-2.2.0-amd64.deb", ""},
      {&deb, "https://code.velmora.test/other/repo/releases/download/v1.0/velmora-2.2.0-amd64.deb", ""},
      {&deb, "https://objects.velmora.test/velmora/velmora-2.2.0-amd64.deb", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(updateURLVersion(s, *c.flavour, c.url), c.version) << c.url;
}

TEST(UpdateTest, CheckTriesTheFeedsInOrder) {
  Fixture f;
  // No feed is set up yet, so none gives a usable answer and the message asks the user to retry
  // later or to use the website.
  EXPECT_EQ(CheckUpdate(*f.app).Message, "暂时无法检查更新，请稍后重试或前往官网下载");
  // The same version, then a feed whose URL names another version (ignored), then an older one.
  f.feed("code.velmora.test", kCodeFeed, "2.1.9", "https://api.velmora.test/apps/velmora-2.1.9-amd64.deb");
  f.feed("bucket.velmora.test", "/velmora/update.json", "2.3.0", "https://bucket.velmora.test/velmora/velmora-2.2.0-amd64.deb");
  f.feed("api.velmora.test", "/api/client/check-update", "2.0.0", "https://api.velmora.test/apps/velmora-2.0.0-amd64.deb");
  // The equal version does not end the search and the mismatched feed is skipped, so the reported
  // result is the one from the API host. Its 2.0.0 is below 2.1.9, hence the message that the
  // current version is already higher.
  auto r = CheckUpdate(*f.app);
  EXPECT_FALSE(r.HasUpdate);
  EXPECT_EQ(r.Message, "当前版本 2.1.9 已高于此更新源");
  EXPECT_EQ(r.LatestVersion, "2.0.0");
  EXPECT_EQ(r.Source, "api.velmora.test");
  // A numerically newer version wins at once; later feeds are not asked.
  f.feed("code.velmora.test", kCodeFeed, "2.1.10", "https://api.velmora.test/apps/velmora-2.1.10-amd64.deb");
  // The bucket's feed was already asked by the checks above, so the count is taken now and
  // compared afterwards instead of being expected to be zero.
  int asked = f.site.hits("bucket.velmora.test", "GET", "/velmora/update.json");
  r = CheckUpdate(*f.app);
  EXPECT_TRUE(r.HasUpdate);
  EXPECT_EQ(r.Message, "发现新版本 2.1.10（当前 2.1.9）");
  EXPECT_EQ(r.DownloadURL, "https://api.velmora.test/apps/velmora-2.1.10-amd64.deb");
  EXPECT_EQ(r.Source, "code.velmora.test");
  EXPECT_EQ(f.site.hits("bucket.velmora.test", "GET", "/velmora/update.json"), asked);
  // Pins the exact JSON field names. nlohmann::json keeps object keys sorted, so the text does not
  // depend on the order in which the fields are set.
  EXPECT_EQ(toJsonValue(r).dump(),
            R"({"current_version":"2.1.9","download_url":"https://api.velmora.test/apps/velmora-2.1.10-amd64.deb","has_update":true,"latest_version":"2.1.10","message":"发现新版本 2.1.10（当前 2.1.9）","source":"code.velmora.test"})");
}

// Each case gives the server's answer and the expected message, where an empty message stands for
// success. Whatever goes wrong, in the format, the status, the length or the connection, no file
// may stay behind in the download folder.
TEST(UpdateTest, DownloadKeepsOnlyAVerifiedWholePackage) {
  struct Case {
    const char* what;
    std::function<void(httplib::Response&)> answer;
    const char* message;
  };
  const std::string good = debPackage(300000);
  const Case cases[] = {
      {"good", [&](httplib::Response& res) { res.set_content(good, "application/octet-stream"); }, ""},
      {"not a package", [](httplib::Response& res) { res.set_content(std::string(5000, 'x'), "application/octet-stream"); },
       "安装包格式无效"},
      {"server error", [](httplib::Response& res) { res.status = 500; }, "安装包下载地址暂不可用"},
      {"empty", [](httplib::Response& res) { res.set_content("", "application/octet-stream"); }, "安装包下载不完整，请重试"},
      // A server that compresses what it may: the client asks for no encoding.
      {"compressible", [&](httplib::Response& res) { res.set_content(good, "text/plain"); }, ""},
      {"closed before the first body byte",
       [&](httplib::Response& res) {
         // The length is announced with the headers, but returning false from the provider drops
         // the connection before a body byte is sent.
         res.set_content_provider(good.size(), "application/octet-stream",
                                  [](size_t, size_t, httplib::DataSink&) { return false; });
       },
       "安装包下载中断，请重试"},
      {"broken mid-body",
       [&](httplib::Response& res) {
         // The provider is called again with the offset reached so far: the call at 0 sends 100000
         // bytes, the next one at 100000 gives up, so a third of the announced 300000 bytes
         // arrives.
         res.set_content_provider(good.size(), "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
           if (offset >= 100000) return false;  // the connection breaks
           sink.write(good.data() + offset, 100000);
           return true;
         });
       },
       "安装包下载中断，请重试"},
      // The announced length is judged at the headers: exactly 128 MiB is read (here cut off
      // early), one byte more is refused before any body byte is read.
      {"announcing exactly 128 MiB",
       [](httplib::Response& res) {
         // 128u << 20 is 134217728 bytes. The interrupted message shows that this length was
         // accepted and reading began; a length over the limit gives the unavailable message of
         // the next case.
         res.set_content_provider(128u << 20, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
           if (offset > 0) return false;
           static const std::string block = debPackage(100000);
           return sink.write(block.data(), block.size());
         });
       },
       "安装包下载中断，请重试"},
      {"announcing 128 MiB and one byte",
       [](httplib::Response& res) {
         res.set_content_provider((128u << 20) + 1, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
           if (offset > 0) return false;
           static const std::string block = debPackage(100000);
           return sink.write(block.data(), block.size());
         });
       },
       "安装包下载地址暂不可用"},
      {"over 128 MiB without a length",
       [](httplib::Response& res) {
         // The provider runs after the handler has returned, so its counter is shared and not a
         // local variable.
         auto sent = std::make_shared<size_t>(0);
         // Chunked transfer announces no length, so the limit has to be noticed while reading. The
         // provider sends 128 blocks of 1 MiB, and then the min below leaves a last block of
         // exactly one byte.
         res.set_chunked_content_provider("application/octet-stream", [sent](size_t, httplib::DataSink& sink) {
           static const std::string block = debPackage(1 << 20);
           if (*sent >= (128u << 20) + 1) {
             sink.done();
             return true;
           }
           size_t n = std::min<size_t>(block.size(), (128u << 20) + 1 - *sent);
           *sent += n;
           return sink.write(block.data(), n);
         });
       },
       "安装包下载不完整，请重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, so that files and progress values of one case cannot satisfy or
    // spoil the next.
    Fixture f;
    f.site.on("api.velmora.test", "GET", "/apps/velmora-2.2.0-amd64.deb",
              [&](const httplib::Request&, httplib::Response& res) { c.answer(res); });
    auto r = DownloadUpdate(*f.app, kSiteDeb);
    EXPECT_EQ(r.Message, c.message);
    // Done and an empty message must go together: a failure has a text and a success has none.
    EXPECT_EQ(r.Done, std::string(c.message).empty());
    if (r.Done) {
      EXPECT_EQ(r.FilePath, f.dir / "data/updates/velmora-2.2.0-amd64.deb");
      // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 300000 bytes.
      EXPECT_TRUE(files::readAll(r.FilePath).value_or("") == good);
      EXPECT_EQ(f.updateFiles(), std::vector<std::string>{"velmora-2.2.0-amd64.deb"});
      ASSERT_FALSE(f.progress.empty());
      EXPECT_EQ(f.progress.back(), 100);
      EXPECT_TRUE(std::is_sorted(f.progress.begin(), f.progress.end()));
      // adjacent_find returns the end when no two neighbours are equal. Together with the sorted
      // check this means the values rise strictly up to 100.
      EXPECT_EQ(std::adjacent_find(f.progress.begin(), f.progress.end()), f.progress.end()) << "each value once";
    } else {
      EXPECT_EQ(f.updateFiles(), std::vector<std::string>{}) << "no partial file is left";
    }
  }
}

TEST(UpdateTest, RefusedURLsRedirectsAndMirrors) {
  Fixture f;
  const std::string good = debPackage(5000);
  // Refused before any request: a query, plain HTTP, another port, a version that is not newer
  // than the running 2.1.9, and the Windows installer on the Linux flavour.
  for (const char* url : {"https://api.velmora.test/apps/velmora-2.2.0-amd64.deb?x", "http://api.velmora.test/apps/velmora-2.2.0-amd64.deb",
                          "https://api.velmora.test:8443/apps/velmora-2.2.0-amd64.deb", "https://api.velmora.test/apps/velmora-2.1.9-amd64.deb",
                          "https://api.velmora.test/apps/velmora-2.2.0-setup.exe"}) {
    EXPECT_EQ(DownloadUpdate(*f.app, url).Message, "更新地址或版本无效，请从官网下载") << url;
  }
  // The code site's release may redirect to its attachment host.
  f.site.on("code.velmora.test", "GET", "/velmora/client/releases/download/v1.0/velmora-2.2.0-amd64.deb",
            [](const httplib::Request&, httplib::Response& res) { res.set_redirect("https://objects.velmora.test/r/abc"); });
  f.file("objects.velmora.test", "/r/abc", good);
  auto r = DownloadUpdate(*f.app, "https://code.velmora.test/velmora/client/releases/download/v1.0/velmora-2.2.0-amd64.deb");
  EXPECT_TRUE(r.Done) << r.Message;
  // Anywhere else a redirect is the answer, and then a mirror of the same version is tried.
  f.site.on("bucket.velmora.test", "GET", "/velmora/velmora-2.3.0-amd64.deb",
            [](const httplib::Request&, httplib::Response& res) { res.set_redirect("https://objects.velmora.test/r/abc"); });
  // The code site's feed names the very URL that fails, so it offers no alternative; the bucket's
  // feed names the API host for the same 2.3.0, and that is the mirror which serves the file.
  f.feed("code.velmora.test", kCodeFeed, "2.3.0", "https://bucket.velmora.test/velmora/velmora-2.3.0-amd64.deb");
  f.feed("bucket.velmora.test", "/velmora/update.json", "2.3.0", "https://api.velmora.test/apps/velmora-2.3.0-amd64.deb");
  f.file("api.velmora.test", "/apps/velmora-2.3.0-amd64.deb", good);
  // The first download's values are dropped, so that front() below belongs to the second download.
  f.progress.clear();
  r = DownloadUpdate(*f.app, "https://bucket.velmora.test/velmora/velmora-2.3.0-amd64.deb");
  EXPECT_TRUE(r.Done) << r.Message;
  EXPECT_EQ(r.FilePath, f.dir / "data/updates/velmora-2.3.0-amd64.deb");
  ASSERT_FALSE(f.progress.empty());
  EXPECT_EQ(f.progress.front(), 0) << "the mirror starts from zero";
  // The single hit comes from the first download, through the code site. A second one would mean
  // that the bucket's redirect to the same address had been followed.
  EXPECT_EQ(f.site.hits("objects.velmora.test", "GET", "/r/abc"), 1) << "the bucket's redirect was not followed";
  EXPECT_EQ(f.updateFiles(), std::vector<std::string>{"velmora-2.3.0-amd64.deb"}) << "the earlier installer is removed";
}

TEST(UpdateTest, TheRedirectRuleComparesSchemeHostAndPort) {
  const std::string good = debPackage(5000);
  // A plain-HTTP site under the attachment host's name, serving the same file.
  httplib::Server plain;
  plain.Get("/r/x", [&](const httplib::Request&, httplib::Response& res) { res.set_content(good, "application/octet-stream"); });
  // Binding before the thread starts makes the port known here, in time for the fixtures that map
  // the plain HTTP name to it.
  int plainPort = plain.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { plain.listen_after_bind(); });
  struct Case {
    std::string target;
    bool followed;
  };
  // Followed are the attachment host and the code site itself over https on port 443, whether the
  // port is written out or left to the default. A different port, scheme or host, or a user name
  // in the URL, makes the redirect the final answer.
  const Case cases[] = {
      {"https://objects.velmora.test/r/x", true},
      {"https://objects.velmora.test:443/r/x", true},
      {"https://code.velmora.test/r/x", true},
      {"https://objects.velmora.test:8443/r/x", false},
      {"http://objects.velmora.test/r/x", false},
      {"https://u@objects.velmora.test/r/x", false},
      {"https://other.velmora.test/r/x", false},
  };
  // The loop uses EXPECT checks, which do not leave the function, so a failing case still reaches
  // the stop and the join below. Leaving with the thread still joinable would end the whole test
  // program.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Every target is reachable and serves the package: only the rule may stop it.
    Fixture f({"objects.velmora.test:8443", "other.velmora.test:443"}, {{"objects.velmora.test:80", plainPort}});
    f.site.on("code.velmora.test", "GET", "/velmora/client/releases/download/v1.0/velmora-2.2.0-amd64.deb",
              [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(c.target); });
    for (const char* host : {"objects.velmora.test", "code.velmora.test", "other.velmora.test"}) f.file(host, "/r/x", good);
    auto r = DownloadUpdate(*f.app, "https://code.velmora.test/velmora/client/releases/download/v1.0/velmora-2.2.0-amd64.deb");
    EXPECT_EQ(r.Done, c.followed) << r.Message;
    if (!c.followed) {
      EXPECT_EQ(r.Message, "安装包下载地址暂不可用");
      EXPECT_EQ(f.updateFiles(), std::vector<std::string>{});
    }
  }
  // The serving thread blocks in listen_after_bind until the server is stopped, so the stop has to
  // come before the join.
  plain.stop();
  serving.join();
}

TEST(UpdateTest, AnswersThatAreNotThePackageAreNotRead) {
  struct Case {
    const char* what;
    int status;
  };
  for (const Case& c : {Case{"not found", 404}, Case{"a redirect that is the answer", 302}}) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // Counted on the server's thread and read here, hence atomic. It is declared after the fixture
    // and so released first, while the server may still be sending; the copies held by the handler
    // and the provider keep it alive.
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    f.site.on("bucket.velmora.test", "GET", "/velmora/velmora-2.2.0-amd64.deb", [&, sent](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // The target is the attachment host, but the request went to the bucket, whose redirects are
      // not followed; the 302 is therefore final and its body is unwanted as well.
      if (c.status == 302) res.set_header("Location", "https://objects.velmora.test/r/x");
      // Offers 256 MiB and counts what the connection accepted. A client that hangs up makes the
      // write fail, which ends the sending.
      res.set_content_provider(256u << 20, "application/octet-stream", [sent](size_t, size_t, httplib::DataSink& sink) {
        static const std::string block(1 << 16, 'z');
        if (!sink.write(block.data(), block.size())) return false;
        *sent += block.size();
        return true;
      });
    });
    auto r = DownloadUpdate(*f.app, "https://bucket.velmora.test/velmora/velmora-2.2.0-amd64.deb");
    EXPECT_EQ(r.Message, "安装包下载地址暂不可用");
    // Some bytes can land in socket buffers before the client closes, so zero cannot be expected.
    // 32 MiB leaves room for that and is still far below the 256 MiB of a body read to its end.
    EXPECT_LT(sent->load(), 32u << 20) << "its body was read";
  }
}

TEST(UpdateTest, OneTimeLimitForTheWholeDownload) {
  // Two hops of 0.8 s each under a limit of 1.2 s: neither alone reaches it, both do.
  Fixture f;
  // The waits add up to 1.6 s. A limit that started anew for the redirect target would let both
  // requests pass, so the failure shows that one deadline covers the whole chain.
  f.app->update.downloadLimit = std::chrono::milliseconds(1200);
  f.site.on("code.velmora.test", "GET", "/velmora/client/releases/download/v1.0/velmora-2.2.0-amd64.deb",
            [](const httplib::Request&, httplib::Response& res) {
              std::this_thread::sleep_for(std::chrono::milliseconds(800));
              res.set_redirect("https://objects.velmora.test/r/x");
            });
  const std::string good = debPackage(5000);
  f.site.on("objects.velmora.test", "GET", "/r/x", [good](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    res.set_content(good, "application/octet-stream");
  });
  auto r = DownloadUpdate(*f.app, "https://code.velmora.test/velmora/client/releases/download/v1.0/velmora-2.2.0-amd64.deb");
  EXPECT_FALSE(r.Done);
  // Just the prefix is compared; the reason after the colon is left open and is printed when the
  // check fails.
  EXPECT_TRUE(r.Message.starts_with("下载失败：")) << r.Message;
  EXPECT_EQ(f.updateFiles(), std::vector<std::string>{});
}

// Walks the start of an installer through its stages: a recorded download, a matching digest, the
// stop, the proxy check and the elevated start. Each failure is set up after the one before it is
// cleared, so the message tells which stage refused.
TEST(UpdateTest, RunInstallerChecksTheDownloadThenStopsFirst) {
  Fixture f;
  // Nothing was downloaded yet, so a path of the right form in the right folder is not enough.
  EXPECT_EQ(RunInstaller(*f.app, f.dir / "data/updates/velmora-2.2.0-amd64.deb"), "请先通过客户端下载安装包");
  f.file("api.velmora.test", "/apps/velmora-2.2.0-amd64.deb", debPackage(5000));
  auto d = DownloadUpdate(*f.app, kSiteDeb);
  ASSERT_TRUE(d.Done) << d.Message;

  // Changed on disk after the download: refused, the file and the digest are kept.
  ASSERT_TRUE(files::writeAtomic(d.FilePath, debPackage(5001), 0600));
  EXPECT_EQ(RunInstaller(*f.app, d.FilePath), "安装包校验失败，请重新下载");
  // The digest is checked before the owner is asked to stop, so a bad file does not cost the user
  // the connection.
  EXPECT_TRUE(f.owner.steps.empty());
  // Writing the original 5000 bytes back makes the same path acceptable again without a new
  // download, which the steps below depend on.
  ASSERT_TRUE(files::writeAtomic(d.FilePath, debPackage(5000), 0600));

  f.owner.stopError = "restore failed";
  EXPECT_EQ(RunInstaller(*f.app, d.FilePath), "安装已暂停，未能断开并恢复系统代理：restore failed");
  f.owner.stopError.clear();
  f.owner.readyError = "still pointing at us";
  EXPECT_EQ(RunInstaller(*f.app, d.FilePath), "安装已暂停，无法确认系统代理已恢复：still pointing at us");
  f.owner.readyError.clear();
  f.elevator.failWith = "no pkexec";
  EXPECT_EQ(RunInstaller(*f.app, d.FilePath), "启动安装程序失败：no pkexec");
  f.elevator.failWith.clear();
  // Clears the steps noted by the three failed attempts, so the exact list below describes the
  // successful run.
  f.owner.steps.clear();
  EXPECT_EQ(RunInstaller(*f.app, d.FilePath), "");
  EXPECT_EQ(f.owner.steps, (std::vector<std::string>{"stop", "ready"})) << "stopped and checked before the installer";
  // The failed start was recorded too, so calls holds two entries here and the last one is the
  // successful run.
  EXPECT_EQ(f.elevator.calls.back(), d.FilePath);
}

TEST(UpdateTest, PackageFormats) {
  TempDir dir;
  const std::string pe = portableExecutable();
  struct Case {
    std::string bytes;
    bool pe, deb;
  };
  // The MZ row has zeros at 0x3c, so its PE offset points back to the start of the file, where no
  // PE signature stands. The archive rows show that the first member must be debian-binary and its
  // content version 2.0, not merely that the ar magic is there.
  const Case cases[] = {
      {pe, true, false},
      {pe.substr(0, pe.size() - 1), false, false},  // the section table is cut
      {std::string("MZ") + std::string(200, '\0'), false, false},
      {debPackage(200), false, true},
      {"!<arch>\ncontrol.tar.gz   1700000000  0     0     100644  4         `\n2.0\n", false, false},
      {"!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n3.0\n", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::writeAtomic(dir / "f", c.bytes, 0600));
    EXPECT_EQ(isPortableExecutable(dir / "f"), c.pe) << c.bytes.size();
    EXPECT_EQ(isDebianPackage(dir / "f"), c.deb) << c.bytes.size();
  }
}

TEST(UpdateTest, AuthenticodeSignerIsPinned) {
  // Covers the signature check of the Windows installer: the signer must be the pinned
  // certificate, the signed bytes must be unchanged, and nothing may be hidden in or behind the
  // certificate table. The files are made by the real signing tool and then altered one byte or
  // one block at a time.
  Publishers keys;
  TempDir dir;
  const std::string exe = signablePortableExecutable();
  const std::string ours = keys.signExe("ours", exe);
  // The signature is appended, so the signed file has to be longer. This also stops the test when
  // signing failed and returned an empty string, which the indexing below could not bear.
  ASSERT_GT(ours.size(), exe.size());
  std::string changed = ours;
  changed[0x300] ^= 1;  // a byte of the section, after signing
  std::string checksum = ours;
  // 0x44 + 20 = 0x58 is the start of the optional header, and its checksum field lies 64 bytes in,
  // at 0x98. Authenticode leaves this field out of the digest, so the altered file must still
  // pass.
  checksum[0x44 + 20 + 64] ^= 1;  // the checksum field is outside the signed digest
  // The signature value ends the PKCS#7 (no unsigned attributes); padding follows it.
  auto le32At = [&](size_t at) { return uint32_t(uint8_t(ours[at])) | uint32_t(uint8_t(ours[at + 1])) << 8 |
                                        uint32_t(uint8_t(ours[at + 2])) << 16 | uint32_t(uint8_t(ours[at + 3])) << 24; };
  // Directory 4, the certificate table: 96 fixed bytes and four entries of 8 bytes before it, so
  // 0x58 + 96 + 32 = 0xd8. Unlike the other directories it holds a file offset, which is why the
  // value can index into the string directly.
  const size_t table = le32At(0x44 + 20 + 96 + 32);
  // The entry begins with an 8-byte header, then the DER sequence: a tag, a length marker and two
  // length bytes, high byte first. Length bytes 0x05 0x1c would mean 1308 bytes of content, so
  // derEnd would be table + 8 + 4 + 1308 = table + 1320.
  const size_t derEnd = table + 8 + 4 + (size_t(uint8_t(ours[table + 10])) << 8 | uint8_t(ours[table + 11]));
  ASSERT_EQ(ours[table + 8], 0x30);
  // The padding case overwrites the byte at derEnd, so at least one byte has to follow the
  // signature.
  ASSERT_LT(derEnd, ours.size()) << "the test wants padding after the signature";
  std::string forged = ours;
  forged[derEnd - 1] ^= 1;
  // What a signed file can carry unsigned: bytes in the padding of its certificate entry.
  std::string stowaway = ours;
  // The digest leaves out the certificate table, so this byte does not disturb the signature
  // itself; the verifier has to refuse it by looking at the padding.
  stowaway[derEnd] = 'x';
  std::string upper = keys.oursPin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string bytes;
    std::string pin;
    bool ok;
  };
  // The passing rows differ in what may vary: the letter case of the pin and the checksum field.
  // The two rows with mixed publishers carry intact signatures and fail on the pin alone.
  const Case cases[] = {
      {"signed by ours", ours, keys.oursPin, true},
      {"pin in upper case", ours, upper, true},
      {"checksum field changed", checksum, keys.oursPin, true},
      {"unsigned", exe, keys.oursPin, false},
      {"signed by another certificate", keys.signExe("other", exe), keys.oursPin, false},
      {"the other's pin does not take ours", ours, keys.otherPin, false},
      {"a byte changed after signing", changed, keys.oursPin, false},
      {"signature value changed", forged, keys.oursPin, false},
      {"bytes in the entry's padding", stowaway, keys.oursPin, false},
      {"bytes after the certificate table", ours + std::string(8, '\0'), keys.oursPin, false},
      {"certificate table cut short", ours.substr(0, ours.size() - 16), keys.oursPin, false},
      {"not a Portable Executable", std::string(4096, 'x'), keys.oursPin, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(files::writeAtomic(dir / "f.exe", c.bytes, 0600));
    auto f = files::openRead(dir / "f.exe");
    ASSERT_TRUE(f);
    auto r = verifyAuthenticode(*f, static_cast<long long>(c.bytes.size()), c.pin);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << ": " << (r ? std::string() : r.error().text);
  }

  // Every offset is bounded: headers pointing anywhere never read outside the file or crash.
  for (size_t at : {size_t(0x3c), size_t(0x44 + 20 + 96 + 32), size_t(0x44 + 20 + 96 + 36), size_t(0x44 + 16)}) {
    // Zero, a small unaligned number, the largest signed and unsigned values, where adding an
    // offset in 32 bits would overflow, and a position 8 bytes before the end of the file, with no
    // room for more than an entry header.
    for (uint32_t value : {0u, 7u, 0x7fffffffu, 0xffffffffu, static_cast<uint32_t>(ours.size() - 8)}) {
      std::string broken = ours;
      // Writes the value low byte first, as the format stores it: 0x7fffffff becomes ff ff ff 7f.
      for (int i = 0; i < 4 && at + i < broken.size(); ++i) broken[at + i] = char(value >> (8 * i));
      ASSERT_TRUE(files::writeAtomic(dir / "f.exe", broken, 0600));
      auto f = files::openRead(dir / "f.exe");
      ASSERT_TRUE(f);
      EXPECT_FALSE(verifyAuthenticode(*f, static_cast<long long>(broken.size()), keys.oursPin)) << at << " " << value;
    }
  }
}

TEST(UpdateTest, ADebianPackageNeedsItsPublishersSignature) {
  Publishers keys;
  const std::string deb = debPackage(200000);
  std::string changed = deb;
  // Inside the 'd' filling, so the file still reads as a Debian package and the signature alone
  // can reveal the change.
  changed[150000] ^= 1;
  const std::string oursSig = keys.signDetached("ours", deb);
  struct Case {
    const char* what;
    std::string package;
    std::string signature;  // empty: none served
    const char* message;
  };
  const Case cases[] = {
      {"signed by ours", deb, oursSig, ""},
      {"unsigned", deb, "", "安装包签名无效"},
      {"signed by another key", deb, keys.signDetached("other", deb), "安装包签名无效"},
      {"a byte changed after signing", changed, oursSig, "安装包签名无效"},
      {"a signature that is not one", deb, "not a signature", "安装包签名无效"},
  };
  for (const auto& c : cases) {
    // The keyring has to be in the settings before the app is built, hence the tune callback. It
    // runs during construction, so capturing keys by reference is enough.
    Fixture f({}, {}, [&](Settings& s) { s.updateKeyring = keys.keyring; });
    f.file("api.velmora.test", "/apps/velmora-2.2.0-amd64.deb", c.package);
    // The signature is looked for at the package's own URL with .sig added. When none is given,
    // nothing is set up at that path.
    if (!c.signature.empty()) f.file("api.velmora.test", "/apps/velmora-2.2.0-amd64.deb.sig", c.signature);
    auto d = DownloadUpdate(*f.app, kSiteDeb);
    EXPECT_EQ(d.Message, c.message) << c.what;
    if (!d.Done) {
      // Nothing kept but the folder: a refused package is never offered to install.
      for (const auto& name : f.updateFiles()) ADD_FAILURE() << c.what << ": left " << name;
      continue;
    }
    // The signature is kept next to the package because the installer start verifies it a second
    // time.
    EXPECT_EQ(f.updateFiles(), (std::vector<std::string>{"velmora-2.2.0-amd64.deb", "velmora-2.2.0-amd64.deb.sig"}));
    EXPECT_EQ(RunInstaller(*f.app, d.FilePath), "");
    // What ran is a private copy of the checked bytes, not the file in the shared folder.
    ASSERT_EQ(f.elevator.calls.size(), 1u);
    const std::string ran = f.elevator.calls.back();
    EXPECT_NE(ran, d.FilePath);
    EXPECT_TRUE(ran.ends_with("/velmora-2.2.0-amd64.deb")) << ran;
    EXPECT_EQ(files::readAll(ran).value_or(""), deb);
    auto folder = std::filesystem::path(ran).parent_path();
    // The copy's folder is 0700 and the copy itself 0600, so other unprivileged users can neither
    // enter the folder nor replace the file between the check and the start. Masking with
    // perms::all compares the permission bits, including set-id and sticky.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(ran).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The signature beside it is checked again at the start: another key's is refused and
    // nothing is started.
    ASSERT_TRUE(files::writeAtomic(d.FilePath + ".sig", keys.signDetached("other", deb), 0600));
    f.owner.steps.clear();
    EXPECT_EQ(RunInstaller(*f.app, d.FilePath), "安装包签名无效");
    // Still the one call from the successful start, and the empty steps below show that the
    // refusal came before the owner was asked to stop.
    EXPECT_EQ(f.elevator.calls.size(), 1u);
    EXPECT_TRUE(f.owner.steps.empty());
    // A new download clears the copies earlier installs ran from.
    (void)DownloadUpdate(*f.app, kSiteDeb);
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
}
