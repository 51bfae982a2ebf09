/*
 * Picks a program folder and a data folder from what the platform reports, then derives each
 * file's location by joining fixed names onto one of them on every call, so changing a folder in a
 * Paths object moves all files under it.
 */
#include "util/text.hpp"
#include "legacy/paths.hpp"

#include "platform/paths.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

// The core's file name, with the system's program suffix (".exe" on Windows).
const std::string kCoreFile = std::string("velmora-new-core") + platform::kProgramSuffix;

}  // namespace

std::string resolveDataDir(const Result<std::string>& userConfigDir, const std::string& programDir) {
  // The error check comes first because the value may only be read on success. Trimming serves the
  // test alone: a folder of "  " falls through to programDir, while a usable one is joined
  // untrimmed.
  if (userConfigDir && !text::trimSpace(*userConfigDir).empty()) {
    return files::join({*userConfigDir, kDataFolderName});
  }
  return files::join({programDir, "data"});
}

std::string resolveProgramDir(const Result<std::string>& executableDir) {
  if (executableDir && !executableDir->empty()) return *executableDir;
  // Makes the derived paths relative to the process's working directory.
  return ".";
}

std::string Paths::statePath() const { return files::join({dataDir, "state.json"}); }
std::string Paths::configPath() const { return files::join({dataDir, "config.json"}); }
std::string Paths::logPath() const { return files::join({localDataDir(), "core.log"}); }
std::string Paths::appLogPath() const { return files::join({localDataDir(), "app.log"}); }
std::string Paths::singboxDir() const { return files::join({dataDir, "sing-box"}); }
// Repeats the folder name from singboxDir(), so the two must change together.
std::string Paths::pidPath() const { return files::join({dataDir, "sing-box", "pid.txt"}); }
std::string Paths::singboxExePath() const { return files::join({baseDir, "core", kCoreFile}); }
std::string Paths::clientConfigPath() const { return files::join({baseDir, "client-config.json"}); }
std::string Paths::domainCachePath() const { return files::join({dataDir, "domain-cache.json"}); }
std::string Paths::backupSingboxPath() const { return files::join({dataDir, "backup", "sing-box.bin"}); }
std::string Paths::updatesDir() const { return files::join({localDataDir(), "updates"}); }
std::string Paths::eventsPath() const { return files::join({dataDir, "events.jsonl"}); }
std::string Paths::webViewDir() const { return files::join({localDataDir(), "webview"}); }

Paths systemPaths() {
  std::string base = resolveProgramDir(platform::executableDir());
  // localDir starts empty here, and stays so if the lookup below fails or is blank, which makes
  // localDataDir() return dataDir.
  Paths p{base, resolveDataDir(platform::userConfigDir(), base)};
  if (auto local = platform::userLocalDataDir(); local && !text::trimSpace(*local).empty()) {
    p.localDir = files::join({*local, kDataFolderName});
  }
  return p;
}

}  // namespace vlm
