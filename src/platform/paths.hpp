// Where the user's folders and the running program are. Each lookup answers an error when
// the platform cannot tell; callers decide the fallback.
#pragma once

#include <string>

#include "util/error.hpp"

namespace vlm::platform {

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config; an error when neither is usable.
Result<std::string> userConfigDir();

// The user's folder for data that belongs to this machine only and may be large (Windows'
// local, not roaming, application data); on Linux the configuration folder above.
Result<std::string> userLocalDataDir();

// What this system's program files end with: ".exe" on Windows, nothing on Linux.
extern const char kProgramSuffix[];

// The folder holding the running executable.
Result<std::string> executableDir();

// The user's download folder: the XDG "DOWNLOAD" user directory when configured, else
// $HOME/Downloads; an error when $HOME is unknown.
Result<std::string> downloadDir();

}  // namespace vlm::platform
