// Where an installed WebView2 runtime is found, as Microsoft documents the check: the version
// ("pv") under the runtime's EdgeUpdate client key, per machine (the 32-bit registry view) or
// per user, counts when it is present and not "0.0.0.0".
#pragma once

#include <optional>
#include <string>

namespace vlm::platform::win {

// The installed runtime's version, or nullopt when none is installed.
std::optional<std::string> installedWebView2Version();

}  // namespace vlm::platform::win
