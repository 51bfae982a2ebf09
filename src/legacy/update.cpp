/*
 * Finds, downloads and starts updates of the client. A check asks the feeds in turn and accepts
 * only answers whose URL fits one of the fixed forms and carries the announced version. A download
 * streams into a partial file while hashing it, checks length, format and signature, and only then
 * gives it its final name and records path and digest in the app's update state. Starting the
 * installer requires that recorded path and digest, so a download has to come first; both steps
 * hold the update lock throughout.
 */
#include "legacy/update.hpp"

#include "legacy/update_signature.hpp"

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <random>
#include <thread>

#include "net/url.hpp"
#include "platform/elevation.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/version.hpp"

namespace vlm {

namespace {

constexpr long long kMaxInstaller = 134217728;  // 128 MiB
constexpr size_t kFeedLimit = 64 * 1024;
constexpr auto kFeedTimeout = std::chrono::seconds(4);
constexpr size_t kSignatureLimit = 64 * 1024;
constexpr auto kSignatureCheckLimit = std::chrono::seconds(30);
const char* const kBadSignature = "安装包签名无效";

// The check applies only where the flavour uses this kind of signature and a signer is configured;
// a blank setting counts as none.
bool wantsAuthenticode(const Settings& s, const UpdateFlavour& f) {
  return f.signature == UpdateSignature::Authenticode && !text::trimSpace(s.updateSignerSha256).empty();
}
bool wantsOpenPGP(const Settings& s, const UpdateFlavour& f) {
  return f.signature == UpdateSignature::DetachedOpenPGP && !s.updateKeyring.empty();
}

// The private copies earlier installs ran from: a new download means those installs are over.
void removeInstallCopies(const std::string& updatesDir) {
  // Best effort: an error while listing ends the scan quietly.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(files::fsPath(updatesDir), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().generic_string().starts_with("install-") && it->is_directory(ec)) {
      // Has its own error code, because the loop stops on the outer one and a folder that cannot
      // be deleted should not end the scan.
      std::error_code gone;
      std::filesystem::remove_all(it->path(), gone);
    }
  }
}

// gpgv over `data` and `signature`, with a private folder of the updates folder as its home.
Result<> checkOpenPGP(const Settings& s, const std::string& updatesDir, const std::string& data, const std::string& signature) {
  auto home = files::makeTempDir(updatesDir, "gpgv-");
  if (!home) return std::unexpected(home.error());
  // The verdict is kept until the temporary home is removed, so the folder goes away after a
  // failed check too.
  auto r = verifyDetachedOpenPGP(data, signature, s.updateKeyring, *home, kSignatureCheckLimit);
  std::error_code ec;
  std::filesystem::remove_all(files::fsPath(*home), ec);
  return r;
}

std::string hostOfRoot(const std::string& root) {
  auto u = net::parseUrl(root);
  return u ? u->host : std::string();
}

net::ClientOptions clientOptions(const Settings& s, std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.timeout = timeout;
  o.extraCAFile = s.extraCAFile;
  o.connectTo = s.connectTo;
  return o;
}

struct FeedAnswer {
  std::string version;
  std::string url;
};

// Two empty texts unless the feed answers a valid version with an allowed URL of it.
FeedAnswer readUpdateFeed(net::HttpClient& client, const Settings& s, const UpdateFlavour& flavour,
                          const std::string& feedURL) {
  net::Request req;
  req.url = feedURL;
  req.maxBody = kFeedLimit;
  auto r = client.send(req);
  if (!r || r->status != 200) return {};
  auto doc = parseJson(r->body);
  if (!doc || !doc->is_object()) return {};
  auto member = doc->find(flavour.feedMember);
  if (member == doc->end() || !member->is_object()) return {};
  auto text = [&](const char* key) -> std::string {
    auto it = member->find(key);
    return it != member->end() && it->is_string() ? std::string(text::trimSpace(it->get<std::string>())) : std::string();
  };
  FeedAnswer a{text("version"), text("url")};
  // The file name in the URL must carry the very version the feed announces: "1.2.3" with a file
  // named for 1.2.4 is refused. The empty text that stands for a bad URL cannot match, since the
  // version was parsed first.
  if (!parseVersionText(a.version) || updateURLVersion(s, flavour, a.url) != a.version) return {};
  return a;
}


// Least significant byte first: 80 00 00 00 in hex gives 128. The top byte is widened to unsigned
// before the shift, as shifting it into the sign bit of an int would go wrong.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The announced body length, or -1 when none (or an unreadable one) was announced.
long long announcedLength(const std::vector<net::Header>& headers) {
  for (const auto& h : headers) {
    // A cheap length test that spares lower-casing every other header name.
    if (h.name.size() != 14) continue;
    std::string lower = h.name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "content-length") continue;
    long long n = -1;
    auto [p, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
    // The whole value must be a number, so trailing characters make it unreadable. The first
    // header of this name decides.
    return ec == std::errc() && p == h.value.data() + h.value.size() ? n : -1;
  }
  return -1;
}

UpdateDownloadResult failed(std::string message) { return UpdateDownloadResult{false, "", std::move(message)}; }

// At most ten digits that keep partial files of different attempts apart. A clash would still be
// caught, because the file is created exclusively.
std::string randomNumber() {
  std::random_device rd;
  return std::to_string((uint64_t(rd()) << 32 | rd()) % 10000000000ULL);
}

// One download attempt from `url` (an allowed installer URL).
UpdateDownloadResult downloadUpdateFrom(LegacyApp& app, const UpdateFlavour& flavour, const std::string& url) {
  const Settings& s = app.settings();
  // Derived from the URL again, so the file names below are built from a version that passed the
  // check.
  std::string version = updateURLVersion(s, flavour, url);
  if (version.empty()) return failed("安装包地址无效");

  // One time limit for the whole download, redirects included. Redirects are followed only
  // from the code site's releases, to that site or its attachment host (host and port), over
  // HTTPS, at most four times; any other redirect is the answer, which the status check refuses.
  net::ClientOptions o = clientOptions(s, app.update.downloadLimit);
  o.headerTimeout = std::chrono::seconds(15);
  o.redirects = net::RedirectMode::FollowOrReturn;
  o.maxRedirects = 4;
  const bool fromCode = hostOfRoot(url) == s.updateCodeHost;  // an allowed URL has no port
  // Runs for each redirect target. It holds the settings by reference, so they must outlive the
  // client.
  o.followRule = [&s, fromCode](const std::string& next, int) -> Result<> {
    auto to = net::parseUrl(next);
    if (!fromCode || !to || to->scheme != "https" || !to->userinfo.empty() || next.find('@') != std::string::npos ||
        !(to->port.empty() || to->port == "443") || (to->host != s.updateCodeHost && to->host != s.updateAttachmentHost)) {
      return fail("redirect not allowed");
    }
    return {};
  };
  net::HttpClient client(std::move(o));

  std::string dir = app.paths().updatesDir();
  // For version 1.2.3 this is "velmora-1.2.3-", the random number and ".part". The final name
  // lacks the number, so downloading a version again replaces its file.
  std::string part = files::join({dir, "velmora-" + version + "-" + randomNumber() + ".part"});
  std::string final = files::join({dir, "velmora-" + version + flavour.fileSuffix});
  files::File file;
  bool started = false;
  std::string stopText;  // why the reader stopped the body, when it did
  long long announced = -1, received = 0;
  int lastPercent = -1;
  bool overCap = false;
  crypto::Sha256Stream digest;
  // Called only once a 200 answer has begun, so a failed request leaves no file behind.
  auto openPart = [&]() -> bool {
    if (!files::makeDirs(dir, 0700)) {
      stopText = "无法创建用户更新目录";
      return false;
    }
    auto created = files::createFile(part, 0600, files::Create::Exclusive);
    if (!created) {
      stopText = "无法写入用户更新目录";
      return false;
    }
    file = std::move(*created);
    return true;
  };
  // Closes before deleting, since Windows may refuse to remove a file that is still open.
  auto cleanup = [&] {
    file.close();
    (void)files::removeFile(part);
  };

  net::Request req;
  req.url = url;
  // Called first at the headers of a 200 answer (an empty block), then for each block.
  req.sink = [&](int, const std::vector<net::Header>& headers, std::string_view block) -> bool {
    if (!started) {
      started = true;
      announced = announcedLength(headers);
      // An announced size over the limit ends the download before a file is created.
      if (announced > kMaxInstaller) {
        stopText = "安装包下载地址暂不可用";
        return false;
      }
      if (!openPart()) return false;
    }
    // At most 128 MiB and one byte are read: one byte more is enough to know it is too large.
    if (received + static_cast<long long>(block.size()) > kMaxInstaller + 1) {
      // With 134217700 bytes received, a block of 100 is cut to 29, which makes 134217729, one
      // over the limit.
      block = block.substr(0, static_cast<size_t>(kMaxInstaller + 1 - received));
      overCap = true;
    }
    if (!file.write(block)) {
      stopText = "安装包写入失败";
      return false;
    }
    // Hashed only after the write succeeded, so the digest covers just the bytes handed to the
    // file.
    digest.update(block);
    received += static_cast<long long>(block.size());
    if (announced > 0 && !block.empty()) {
      int percent = static_cast<int>(received * 100 / announced);
      // Reported only when the whole percentage changes: 30000000 of 120000000 bytes is 25, and
      // further blocks stay silent until 26. Without an announced length there is no progress to
      // report.
      if (percent != lastPercent) {
        lastPercent = percent;
        app.emit("update:progress", percent);
      }
    }
    return !overCap;
  };

  Result<net::Response> r = client.send(req);
  // A body stopped at the cap is let through here, because the count check below refuses it with
  // its own message.
  if (!r && !overCap) {
    std::string text = stopText;
    // The reader's own reason comes first; without one, the message depends on whether the body
    // had begun.
    if (text.empty()) text = started ? "安装包下载中断，请重试" : "下载失败：" + r.error().text;
    cleanup();
    return failed(text);
  }
  if (r && (r->status != 200 || announcedLength(r->headers) > kMaxInstaller)) {
    cleanup();
    return failed("安装包下载地址暂不可用");
  }
  // A 200 answer opened the file at its headers, so an empty body fails the count below.
  bool closed = file.isOpen() && file.close();
  // Without an announced length only the bounds can be checked. A failing close counts as
  // incomplete, because write errors may show up only then.
  if (received < 1 || received > kMaxInstaller || (announced >= 0 && received != announced) || !closed) {
    cleanup();
    return failed("安装包下载不完整，请重试");
  }
  // Checked under the partial name, so a file of the wrong format never gets the final one.
  if (!flavour.formatOK(part)) {
    cleanup();
    return failed("安装包格式无效");
  }
  // Refused here already, so a package from someone else is never kept nor offered to install.
  if (wantsAuthenticode(s, flavour)) {
    auto opened = files::openRead(part);
    if (!opened || !verifyAuthenticode(*opened, received, s.updateSignerSha256)) {
      cleanup();
      return failed(kBadSignature);
    }
  }
  const std::string signature = final + ".sig";
  if (wantsOpenPGP(s, flavour)) {
    // Fetched through the same client, so the redirect rule of the package holds for its signature
    // too.
    net::Request sigReq;
    sigReq.url = url + ".sig";
    sigReq.maxBody = kSignatureLimit;
    auto sig = client.send(sigReq);
    std::string sigPart = part + ".sig";
    // The order matters: the signature is stored under a partial name, checked against the
    // package, and only then moved to where RunInstaller will look for it.
    if (!sig || sig->status != 200 || sig->body.empty() || !files::writeAtomic(sigPart, sig->body, 0600) ||
        !checkOpenPGP(s, dir, part, sigPart) || !files::replaceFile(sigPart, signature)) {
      (void)files::removeFile(sigPart);
      cleanup();
      return failed(kBadSignature);
    }
  }
  if (!files::replaceFile(part, final)) {
    cleanup();
    return failed("安装包保存失败");
  }
  // Taken from the bytes as they arrived, not from the file read back.
  std::string sum = digest.finish();
  {
    // The caller holds the update lock.
    if (!app.update.installer.empty() && app.update.installer != final) (void)files::removeFile(app.update.installer);
    // Path and digest change together: RunInstaller accepts only this path and compares the file's
    // bytes with this digest.
    app.update.installer = final;
    app.update.digest = sum;
  }
  return UpdateDownloadResult{true, final, ""};
}

}  // namespace

std::optional<std::array<int, 3>> parseVersionText(std::string_view text) {
  text = text::trimSpace(text);
  std::array<int, 3> out{};
  size_t part = 0, start = 0;
  // Goes one step past the end, so the last number is handled like those followed by a dot.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') continue;
    if (part == 3) return std::nullopt;
    std::string_view piece = text.substr(start, i - start);
    // Five digits at most keep the sum below within an int before the range test.
    if (piece.empty() || piece.size() > 5 || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
    int v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 65535) return std::nullopt;
    out[part++] = v;
    start = i + 1;
  }
  if (part != 3) return std::nullopt;
  return out;
}

// Compares number by number, so 1.10.0 is newer than 1.9.9. Unreadable text on either side gives
// 0, the same as equal; callers that require a positive result therefore treat it as not newer.
int compareVersions(std::string_view a, std::string_view b) {
  auto x = parseVersionText(a), y = parseVersionText(b);
  if (!x || !y) return 0;
  return *x < *y ? -1 : (*x > *y ? 1 : 0);
}

// Looks only at the headers and their extent, not at code or signature. Each part must be readable
// at the place the previous one names, so a file cut off within its headers fails.
bool isPortableExecutable(const std::string& path) {
  auto opened = files::openRead(path);
  if (!opened) return false;
  files::File& fd = *opened;
  return [&] {
    unsigned char dos[64];
    if (!fd.readAt(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
    // Held in 64 bits, so adding header sizes to a large offset cannot wrap.
    long long pe = le32(dos + 0x3c);
    unsigned char sig[24];  // signature and the file header
    if (!fd.readAt(pe, sig, sizeof sig) || std::memcmp(sig, "PE\0\0", 4) != 0) return false;
    // The offsets skip the four signature bytes: the section count lies 2 bytes into the file
    // header, the optional header's size 16 bytes in.
    uint16_t sections = le16(sig + 4 + 2);
    uint16_t optionalSize = le16(sig + 4 + 16);
    std::string optional(optionalSize, '\0');
    if (optionalSize > 0) {
      if (optionalSize < 2 || !fd.readAt(pe + 24, optional.data(), optionalSize)) return false;
      uint16_t magic = le16(reinterpret_cast<const unsigned char*>(optional.data()));
      // The two values mark the 32-bit and the 64-bit form of the optional header.
      if (magic != 0x10b && magic != 0x20b) return false;
    }
    // Each section header takes 40 bytes, so five sections need 200 readable bytes after the
    // optional header. Without sections there is nothing more to read.
    std::string table(static_cast<size_t>(sections) * 40, '\0');
    return table.empty() || fd.readAt(pe + 24 + optionalSize, table.data(), table.size());
  }();
}

bool isDebianPackage(const std::string& path) {
  auto opened = files::openRead(path);
  if (!opened) return false;
  // "!<arch>\n", then the first member's 60-byte header, then its four bytes.
  unsigned char head[8 + 60 + 4];
  bool ok = opened->readAt(0, head, sizeof head);
  if (!ok || std::memcmp(head, "!<arch>\n", 8) != 0) return false;
  std::string_view name(reinterpret_cast<const char*>(head + 8), 16);
  std::string_view size(reinterpret_cast<const char*>(head + 8 + 48), 10);
  std::string_view end(reinterpret_cast<const char*>(head + 8 + 58), 2);
  std::string_view body(reinterpret_cast<const char*>(head + 68), 4);
  // Member names are padded with blanks. A name of blanks alone becomes empty, since npos plus one
  // is 0.
  auto trimmedName = name.substr(0, name.find_last_not_of(' ') + 1);
  return (trimmedName == "debian-binary" || trimmedName == "debian-binary/") && text::trimSpace(size) == "4" &&
         end == "`\n" && body == "2.0\n";
}

UpdateFlavour windowsFlavour() {
  return {"pc", "-setup.exe", isPortableExecutable, "Portable Executable", UpdateSignature::Authenticode};
}
UpdateFlavour linuxFlavour() {
  return {"linux", "-amd64.deb", isDebianPackage, "Debian package", UpdateSignature::DetachedOpenPGP};
}
UpdateFlavour buildFlavour() {
  // Whatever is not the Windows installer kind gets the Linux flavour.
  return platform::systemInstallerKind() == platform::InstallerKind::WindowsSetup ? windowsFlavour() : linuxFlavour();
}

json toJsonValue(const UpdateCheckResult& r) {
  return json{{"has_update", r.HasUpdate},         {"download_url", r.DownloadURL}, {"message", r.Message},
              {"current_version", r.CurrentVersion}, {"latest_version", r.LatestVersion}, {"source", r.Source}};
}

json toJsonValue(const UpdateDownloadResult& r) {
  return json{{"done", r.Done}, {"file_path", r.FilePath}, {"message", r.Message}};
}

// The order is the order of asking, and CheckUpdate stops at the first feed with a newer version.
std::array<std::string, 3> updateFeedURLs(const Settings& s) {
  return {"https://" + s.updateCodeHost + "/" + s.updateRepository + "/raw/master/update.json",
          "https://" + s.updateBucketHost + "/velmora/update.json", s.serviceRoot + "/api/client/check-update"};
}

// Gives the version an installer URL stands for, or empty text if the URL is not allowed. With the
// Windows flavour, a file "velmora-1.2.3-setup.exe" in one of the three places gives "1.2.3".
// Downloads and feed answers both rely on this one test.
std::string updateURLVersion(const Settings& s, const UpdateFlavour& flavour, std::string_view url) {
  auto u = net::parseUrl(url);
  if (!u || u->scheme != "https" || !u->hasAuthority) return "";
  // Looked for in the raw text, because that is what the comparison below uses.
  if (url.find('?') != std::string_view::npos || url.find('#') != std::string_view::npos) return "";
  std::string_view rest = url.substr(std::string_view("https://").size());
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return "";
  std::string_view file = url.substr(url.rfind('/') + 1);
  const std::string prefix = "velmora-";
  if (!file.starts_with(prefix) || !file.ends_with(flavour.fileSuffix)) return "";
  std::string_view version = file.substr(prefix.size(), file.size() - prefix.size() - flavour.fileSuffix.size());
  // The length test catches a prefix and suffix that share characters: "velmora-setup.exe" has 17,
  // but the two need 18. It comes first in the condition, so the bad cut above is not used.
  if (file.size() < prefix.size() + flavour.fileSuffix.size() || !parseVersionText(version) ||
      text::trimSpace(version) != version) {
    return "";
  }
  // Host compared exactly (a port never matches) and the whole URL in one of three forms.
  const std::string name(file);
  const std::string site = hostOfRoot(s.serviceRoot);
  // The URL is rebuilt from its parts and compared whole, which leaves no room for extra path
  // segments.
  bool allowed = (authority == site && url == "https://" + site + "/apps/" + name) ||
                 (authority == s.updateBucketHost && url == "https://" + s.updateBucketHost + "/velmora/" + name) ||
                 (authority == s.updateCodeHost &&
                  url == "https://" + s.updateCodeHost + "/" + s.updateRepository + "/releases/download/v1.0/" + name);
  return allowed ? std::string(version) : "";
}

// Asks the feeds in order until one names a newer version. An equal or older answer only sets the
// message and the search goes on, so without an update the last usable answer is the one reported.
UpdateCheckResult CheckUpdate(LegacyApp& app) {
  const Settings& s = app.settings();
  UpdateFlavour flavour = buildFlavour();
  UpdateCheckResult r;
  r.CurrentVersion = app.AppVersion();
  // Stays in place when no feed gives a usable answer.
  r.Message = "暂时无法检查更新，请稍后重试或前往官网下载";
  net::HttpClient client(clientOptions(s, kFeedTimeout));
  for (const auto& feed : updateFeedURLs(s)) {
    FeedAnswer a = readUpdateFeed(client, s, flavour, feed);
    if (a.version.empty()) continue;
    r.LatestVersion = a.version;
    r.Source = hostOfRoot(feed);
    int c = compareVersions(a.version, r.CurrentVersion);
    if (c > 0) {
      r.HasUpdate = true;
      r.DownloadURL = a.url;
      r.Message = fmt::format("发现新版本 {}（当前 {}）", a.version, r.CurrentVersion);
      return r;
    }
    r.Message = c == 0 ? fmt::format("已是最新版本 {}", r.CurrentVersion) : fmt::format("当前版本 {} 已高于此更新源", r.CurrentVersion);
  }
  return r;
}

// Downloads the given URL and, if that fails, the same version from the other places the feeds
// name. A version that is not newer than the running one is refused.
UpdateDownloadResult DownloadUpdate(LegacyApp& app, const std::string& url) {
  const Settings& s = app.settings();
  UpdateFlavour flavour = buildFlavour();
  std::string version = updateURLVersion(s, flavour, url);
  if (version.empty() || compareVersions(version, app.AppVersion()) <= 0) return failed("更新地址或版本无效，请从官网下载");
  // Held over all attempts: downloadUpdateFrom changes the shared installer record and relies on
  // its caller for the lock.
  std::lock_guard lock(app.update.mu);
  removeInstallCopies(app.paths().updatesDir());
  UpdateDownloadResult last = downloadUpdateFrom(app, flavour, url);
  if (last.Done) return last;
  // Two feeds may name the same URL; this list keeps it from being tried twice.
  std::vector<std::string> tried = {url};
  net::HttpClient feeds(clientOptions(s, kFeedTimeout));
  for (const auto& feed : updateFeedURLs(s)) {
    FeedAnswer a = readUpdateFeed(feeds, s, flavour, feed);
    // Only the version first asked for qualifies, so falling back cannot switch to another one.
    if (a.version != version || std::find(tried.begin(), tried.end(), a.url) != tried.end()) continue;
    tried.push_back(a.url);
    // Sets the progress back, as the new attempt starts from the first byte.
    app.emit("update:progress", 0);
    last = downloadUpdateFrom(app, flavour, a.url);
    if (last.Done) return last;
  }
  return last;
}

// Answers empty text when the installer was started, otherwise a message for the user. The order
// is fixed: wait for the file, hold it, check its bytes and signature, let the owner stop the
// proxy, then start.
std::string RunInstaller(LegacyApp& app, const std::string& path) {
  std::lock_guard lock(app.update.mu);
  // The empty test comes first because an empty recorded path would match an empty argument.
  if (path.empty() || path != app.update.installer) return "请先通过客户端下载安装包";
  // The file must be free (an antivirus scan may hold it): retried every 300 ms for 20 s.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // The handle closes at once; opening it only shows that nobody blocks the file. The time limit
    // is tested after the attempt, so at least one is made.
    if (files::openReadWrite(path)) break;
    if (std::chrono::steady_clock::now() >= limit) return "安装包暂被占用，请稍后重试";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Held from the check until the installer has started: what is checked is what runs.
  const Settings& s = app.settings();
  const UpdateFlavour flavour = buildFlavour();
  auto opened = platform::openInstallerHeld(path);
  if (!opened) return "安装包无法读取，请重新下载";
  // apt-get takes the package by its path, which no handle of ours can hold: with a keyring the
  // bytes read here go to a fresh file in a folder only this user may enter, and that copy is
  // what is checked and installed.
  std::string runPath = path;
  files::File copy;
  // Without the keyring the copy stays closed, and the isOpen tests below skip it.
  if (wantsOpenPGP(s, flavour)) {
    // The folder's prefix is the one removeInstallCopies looks for, so the next download clears it
    // away.
    auto folder = files::makeTempDir(app.paths().updatesDir(), "install-");
    if (!folder) return "安装包无法读取，请重新下载";
    runPath = files::join({*folder, files::fsPath(path).filename().generic_string()});
    auto created = files::createFile(runPath, 0600, files::Create::Exclusive);
    if (!created) return "安装包无法读取，请重新下载";
    copy = std::move(*created);
  }
  crypto::Sha256Stream digest;
  long long total = 0;
  bool readOK = true;
  char buf[1 << 16];
  while (total <= kMaxInstaller) {
    // Lets the total reach one byte over the limit and no further; that byte ends the loop and
    // fails the size test below.
    size_t want = static_cast<size_t>(std::min<long long>(sizeof buf, kMaxInstaller + 1 - total));
    long long n = opened->read(buf, want);
    if (n < 0) {
      readOK = false;
      break;
    }
    if (n == 0) break;
    std::string_view block(buf, static_cast<size_t>(n));
    digest.update(block);
    // A failed write only sets the flag; reading goes on and the check after the loop refuses the
    // file.
    if (copy.isOpen() && !copy.write(block)) readOK = false;
    total += n;
  }
  if (copy.isOpen() && !copy.close(true)) readOK = false;
  // Compares with the digest recorded at download time, so a file changed on disk since then is
  // refused.
  if (!readOK || total > kMaxInstaller || digest.finish() != app.update.digest) return "安装包校验失败，请重新下载";
  // Uses the handle that is already held, so the signature is checked on the same open file that
  // was just hashed.
  if (wantsAuthenticode(s, flavour) && !verifyAuthenticode(*opened, total, s.updateSignerSha256)) return kBadSignature;
  if (wantsOpenPGP(s, flavour)) {
    // The copy is checked again as it lies, and its signature beside it.
    auto again = files::openRead(runPath);
    crypto::Sha256Stream copyDigest;
    long long copied = 0;
    while (again && readOK) {
      long long n = again->read(buf, sizeof buf);
      if (n < 0) readOK = false;
      if (n <= 0) break;
      copyDigest.update(std::string_view(buf, static_cast<size_t>(n)));
      copied += n;
    }
    // Length and digest of the copy must both match, since from here on the copy is what gets
    // checked and run.
    if (!again || !readOK || copied != total || copyDigest.finish() != app.update.digest) return "安装包校验失败，请重新下载";
    // The download left the signature beside the package; it is copied beside the copy and the
    // check is made on that pair.
    auto sig = files::readAll(path + ".sig", kSignatureLimit);
    const std::string sigCopy = runPath + ".sig";
    if (!sig || !files::writeAtomic(sigCopy, *sig, 0600) || !checkOpenPGP(s, app.paths().updatesDir(), runPath, sigCopy)) {
      return kBadSignature;
    }
  }

  std::string message;
  // Reports success even if the installer did not start and leaves the reason in the message. An
  // error from stopAndHoldForInstall thus stands for a failure to stop or restore, not to launch.
  auto run = [&]() -> Result<> {
    if (LegacyOwner* owner = app.owner()) {
      // Asked right before the start, so the installer does not run while the system proxy still
      // points at the local server.
      if (auto ready = owner->proxyReadyForInstall(); !ready) {
        message = "安装已暂停，无法确认系统代理已恢复：" + ready.error().text;
        return {};
      }
    }
    // An elevator set on the app takes precedence over the system's.
    platform::Elevator& elevator = app.elevator ? *app.elevator : platform::systemElevator();
    if (auto started = elevator.runInstaller(runPath); !started) message = "启动安装程序失败：" + started.error().text;
    return {};
  };
  if (LegacyOwner* owner = app.owner()) {
    // The callback writes to local variables by reference, so the owner has to call it before
    // returning and must not keep it.
    if (auto stopped = owner->stopAndHoldForInstall(run); !stopped) {
      return "安装已暂停，未能断开并恢复系统代理：" + stopped.error().text;
    }
  } else {
    (void)run();
  }
  // Still empty if nothing went wrong, which tells the caller that the installer is running.
  return message;
}

}  // namespace vlm
