// Where every file of the client lives: the program folder (beside the executable) and the
// per-user data folder. Pure path arithmetic; nothing here touches the disk.
#pragma once

#include <string>

#include "util/error.hpp"

namespace vlm {

inline constexpr std::string_view kDataFolderName = "Velmora-New-Test";

// The one resolver both back-end objects use, so they always name the same files: the user's
// configuration folder joined with the data folder's name, or `<programDir>/data` when the
// configuration folder is unknown or blank.
std::string resolveDataDir(const Result<std::string>& userConfigDir, const std::string& programDir);

// The program folder, "." when the executable's own path is unknown.
std::string resolveProgramDir(const Result<std::string>& executableDir);

struct Paths {
  std::string baseDir;  // program folder
  std::string dataDir;  // per-user data folder
  // Per-user data that stays on this machine and may grow (logs, downloaded installers, the web
  // view's storage): Windows' local application data, not the roaming profile that is copied at
  // every sign-in; dataDir when empty.
  std::string localDir;

  const std::string& localDataDir() const { return localDir.empty() ? dataDir : localDir; }

  std::string statePath() const;
  std::string configPath() const;
  std::string logPath() const;
  std::string appLogPath() const;
  std::string singboxDir() const;
  std::string pidPath() const;
  std::string singboxExePath() const;
  std::string clientConfigPath() const;
  std::string domainCachePath() const;
  std::string backupSingboxPath() const;
  std::string updatesDir() const;
  std::string eventsPath() const;
  std::string webViewDir() const;
};

// The real folders of this machine and user.
Paths systemPaths();

}  // namespace vlm
