// The WebView2 window's entry points (window.cpp) and where the installed runtime's library
// lies, for the window module of platform/window.hpp.
#pragma once

#include <optional>
#include <string>

#include "platform/window.hpp"

namespace vlm::platform::win {

// The runtime library that creates WebView2 environments, found from the installed runtime's
// version (installedWebView2Version) in the folders the runtime installs to, per machine and
// per user; nullopt when no runtime or no such file is there.
std::optional<std::wstring> webView2RuntimeLibrary();

Result<> runWindowHost(WindowOptions options, const std::wstring& runtimeLibrary);
void requestWindowHostShutdown();
void presentWindowHost();

}  // namespace vlm::platform::win
