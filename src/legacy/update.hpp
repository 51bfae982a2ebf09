// Application update: three feeds tried in a fixed order tell whether a newer installer
// exists; an installer is accepted only from three fixed URL forms, downloaded into the data
// folder's "updates" with progress events and its SHA-256 kept in memory, checked for its
// package format, and on the user's request run with elevation after the connection has been
// stopped and the system proxy is known to be restored. The Windows build reads the feed's
// "pc" member and takes a setup program ("-setup.exe", a Portable Executable); the Linux build
// reads "linux" and takes a Debian package. When the build names its publisher (a pinned
// signing certificate, or an OpenPGP keyring), an installer not signed by it is refused
// ("安装包签名无效") at the download and again, on the very bytes that start, before running.
// Failures are results with the user's text, never call errors.
// DownloadUpdate and RunInstaller are serialised by the update lock; CheckUpdate takes none.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "legacy/legacy_app.hpp"
#include "util/json.hpp"

namespace vlm {

// "A.B.C", each part 0..65535 in plain decimal; nullopt for anything else.
std::optional<std::array<int, 3>> parseVersionText(std::string_view text);
// <0, 0, >0 as a is older, equal, newer than b (both valid version texts).
int compareVersions(std::string_view a, std::string_view b);

// How an installer names its publisher: an Authenticode signature inside the setup program,
// or a detached OpenPGP signature served beside the package (its URL plus ".sig").
enum class UpdateSignature { Authenticode, DetachedOpenPGP };

struct UpdateFlavour {
  std::string feedMember;   // "pc" or "linux"
  std::string fileSuffix;   // "-setup.exe" or "-amd64.deb"
  std::function<bool(const std::string& path)> formatOK;
  std::string formatName;
  UpdateSignature signature = UpdateSignature::DetachedOpenPGP;
};
UpdateFlavour windowsFlavour();
UpdateFlavour linuxFlavour();
// The flavour of this build.
UpdateFlavour buildFlavour();

bool isPortableExecutable(const std::string& path);
bool isDebianPackage(const std::string& path);

struct UpdateCheckResult {
  bool HasUpdate = false;
  std::string DownloadURL;
  std::string Message;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string Source;
};
json toJsonValue(const UpdateCheckResult& r);

struct UpdateDownloadResult {
  bool Done = false;
  std::string FilePath;
  std::string Message;
};
json toJsonValue(const UpdateDownloadResult& r);

// The version an allowed installer URL carries, or "" when the URL is not allowed.
std::string updateURLVersion(const Settings& settings, const UpdateFlavour& flavour, std::string_view url);
// The three feed URLs, in order.
std::array<std::string, 3> updateFeedURLs(const Settings& settings);

UpdateCheckResult CheckUpdate(LegacyApp& app);
UpdateDownloadResult DownloadUpdate(LegacyApp& app, const std::string& url);
std::string RunInstaller(LegacyApp& app, const std::string& path);

}  // namespace vlm
