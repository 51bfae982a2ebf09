// The per-user proxy settings as named values ("ProxyEnable", "ProxyServer", "AutoConfigURL"),
// read and written one value at a time. A value can be missing; that is not an error.
// Implementations: the GNOME desktop's proxy settings, a JSON file, and a fake for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace vlm::platform {

class SettingsKey {
 public:
  virtual ~SettingsKey() = default;
  // nullopt when the value is missing; an error when it exists but cannot be read as asked.
  virtual Result<std::optional<uint64_t>> readNumber(const std::string& name) = 0;
  virtual Result<std::optional<std::string>> readText(const std::string& name) = 0;
  virtual Result<> setNumber(const std::string& name, uint32_t value) = 0;
  virtual Result<> setText(const std::string& name, const std::string& value) = 0;
  // False when the value was already missing.
  virtual Result<bool> remove(const std::string& name) = 0;
  // Tells running programs that the settings changed (where the backend needs it).
  virtual void notify() = 0;
  // Which store this is, as recorded in a backup: "gnome" or "file:<path>".
  virtual std::string id() const = 0;
};

// A JSON file holding one object whose members are the values; written atomically (0600).
std::unique_ptr<SettingsKey> openFileKey(const std::string& path);

// The GNOME desktop's proxy settings (org.gnome.system.proxy) in this process.
Result<std::unique_ptr<SettingsKey>> openGnomeKey();
// True when the GNOME proxy schema is installed and a desktop session is running, so that
// writes reach the user's real settings rather than a throw-away memory backend.
bool gnomeProxyUsable();

}  // namespace vlm::platform
