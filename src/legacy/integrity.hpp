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
bool restoreSingboxFromBackup(const LegacyApp& app, bool mayElevate = false);
bool restoreSingboxFromInstall(const LegacyApp& app, bool mayElevate = false);
bool downloadSingbox(const LegacyApp& app);

// `mayElevate`: the user asked for the repair, so where the program folder is not the user's
// to write (a per-machine install), the repaired core is put in place through one elevated
// step of the client's own program (--install-core) after the user agrees. Otherwise such a
// repair is reported as needing the user's go-ahead.
IntegrityResult EnsureSingboxIntegrity(const LegacyApp& app, bool mayElevate = false);
IntegrityResult RepairSingboxByDownload(const LegacyApp& app);

// What `velmora --install-core STAGED` does, run with administrator rights: reads the staged
// core into memory, checks it against the build's digest and least size (required: an elevated
// step takes nothing on trust from a folder the user can write) and writes those bytes as the
// core (0755). Errors carry the text to print.
Result<> InstallStagedCore(const Paths& paths, const Settings& settings, const std::string& staged);
// The program folder, the data folder and the core's path, for the user's security software.
std::vector<std::string> WhitelistPaths(const LegacyApp& app);

}  // namespace vlm
