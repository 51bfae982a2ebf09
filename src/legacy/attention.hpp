// Desktop attention for new notifications: the window's attention mark (until the user comes
// to the window; nothing when it is in front), and a desktop notification, only while the
// window is minimised since otherwise the page's own dialog is in view. Nothing is reported:
// no window yet, or a failure to show, simply shows nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "legacy/legacy_app.hpp"

namespace vlm {

void ShowDesktopNotification(LegacyApp& app, const std::string& title, const std::string& message);
void FlashTaskbarForMessage(LegacyApp& app);
void StopTaskbarFlash(LegacyApp& app);

// Title and body as shown: both trimmed, nothing when both are empty, a body over 160
// characters cut to 160 and "...", "Velmora" for a blank title.
std::optional<std::pair<std::string, std::string>> toastText(std::string_view title, std::string_view body);

}  // namespace vlm
