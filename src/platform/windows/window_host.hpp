// The WebView2 window's entry points (window.cpp) and where the installed runtime's library
// lies, for the window module of platform/window.hpp.
#pragma once

#include <optional>
#include <string>

#include "platform/window.hpp"

namespace vlm::platform::win {

// The installed runtime's version, found as Microsoft documents it: "pv" under the runtime's
// EdgeUpdate client key, per machine (the 32-bit registry view) or per user, when present and
// not "0.0.0.0"; nullopt when none is installed.
std::optional<std::string> installedWebView2Version();

// The runtime library that creates WebView2 environments, found from the installed runtime's
// version (installedWebView2Version) in the folders the runtime installs to, per machine and
// per user; nullopt when no runtime or no such file is there.
std::optional<std::wstring> webView2RuntimeLibrary();

Result<> runWindowHost(WindowOptions options, const std::wstring& runtimeLibrary);
void requestWindowHostShutdown();
void presentWindowHost();

}  // namespace vlm::platform::win
