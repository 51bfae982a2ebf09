// Any key under HKEY_CURRENT_USER as a settings store (created when missing). The desktop key
// (openDesktopKey) is the Internet Settings key; tests use keys of their own.
#pragma once

#include "platform/settings_key.hpp"

namespace vlm::platform {

Result<std::unique_ptr<SettingsKey>> openRegistryKey(const std::string& path);

}  // namespace vlm::platform
