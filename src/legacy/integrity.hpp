// The proxy core's executable: verification against the build's expected size and digest, a
// private copy in the data folder, and repair from that copy, from an installation copy, or
// (only when the user asks, and only with a digest to check against) by download from the
// service's site. Every repair step is written to the application log. Nothing here throws
// or returns an error to the caller: each failure becomes the result's `reason` or a silent
// fall-through to the next repair source. Calls are not meant to overlap (the page runs one
// at a time); nothing is kept in memory between them.
#pragma once

#include <string>
#include <vector>

#include "legacy/legacy_app.hpp"
#include "util/json.hpp"

namespace vlm {

struct IntegrityResult {
  bool OK = false;
  std::string Reason;
  long long Size = 0;
  bool Repaired = false;
  std::string Source;  // "backup", "install", "download" or empty
  bool NeedDownload = false;
};
json toJsonValue(const IntegrityResult& r);

// Lower-case hexadecimal SHA-256 of a file, streamed.
Result<std::string> fileSHA256(const std::string& path);

IntegrityResult verifySingbox(const LegacyApp& app);
void saveSingboxBackup(const LegacyApp& app);
bool restoreSingboxFromBackup(const LegacyApp& app);
bool restoreSingboxFromInstall(const LegacyApp& app);
bool downloadSingbox(const LegacyApp& app);

IntegrityResult EnsureSingboxIntegrity(const LegacyApp& app);
IntegrityResult RepairSingboxByDownload(const LegacyApp& app);
// The program folder, the data folder and the core's path, for the user's security software.
std::vector<std::string> WhitelistPaths(const LegacyApp& app);

}  // namespace vlm
