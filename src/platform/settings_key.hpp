// The per-user proxy settings as named values ("ProxyEnable", "ProxyServer", "AutoConfigURL"),
// read and written one value at a time. A value can be missing; that is not an error.
// Implementations: the desktop's own store (the Internet Settings key of the current user on
// Windows, GNOME's proxy settings on Linux), a JSON file, and a fake for tests.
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
  // After notify: whether what programs actually use agrees with the values (Windows keeps the
  // connection's settings a second time, apart from the loose values). An error names what does
  // not; stores with one copy agree by themselves.
  virtual Result<> inEffect() { return {}; }
  // Which store this is, as recorded in a backup: kDesktopKeyId or "file:<path>".
  virtual std::string id() const = 0;
};

// A JSON file holding one object whose members are the values; written atomically (0600).
std::unique_ptr<SettingsKey> openFileKey(const std::string& path);

// The desktop's own store and its id: "registry" (Windows) or "gnome" (org.gnome.system.proxy).
extern const char kDesktopKeyId[];
Result<std::unique_ptr<SettingsKey>> openDesktopKey();
// True when writes to it reach the user's real settings: on Linux, when the GNOME proxy schema
// is installed and a desktop session runs (otherwise GNOME keeps them in a throw-away memory
// backend).
bool desktopKeyUsable();

}  // namespace vlm::platform
