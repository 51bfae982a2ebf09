// The user's system proxy: pointing it at the core's local port and putting it back exactly.
// Never takes over a proxy or autoconfiguration someone else set; writes a backup
// (`proxy-backup.json`, naming the store it came from) before changing anything; verifies every
// write by reading it back; on restore only undoes what still looks like our own setting.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/net_counters.hpp"
#include "platform/settings_key.hpp"
#include "util/error.hpp"

namespace vlm {

inline constexpr std::string_view kLocalProxyServer = "127.0.0.1:20880";

struct ProxySettings {
  uint32_t Enable = 0;
  std::string Server;
  bool HadEnable = false;
  bool HadServer = false;
  bool pointsAtLocal() const { return HadServer && Server == kLocalProxyServer; }
};

struct ProxyBackup {
  uint32_t Enable = 0;
  std::string Server;
  bool HadEnable = false;
  bool HadServer = false;
  std::string Store;  // the store the values came from; empty in backups of older builds
  bool usesLocalServer() const { return HadServer && Server == kLocalProxyServer; }
};

class SystemProxy {
 public:
  using OpenStore = std::function<Result<std::unique_ptr<platform::SettingsKey>>(const std::string& id)>;
  // `currentStore` is the id of the store chosen for this run; `open` opens a store by id.
  SystemProxy(OpenStore open, std::string currentStore, platform::NetCounterSource& interfaces);

  Result<> proxyAvailable();
  // `ownTun`: the connection being set up runs its own TUN adapter, which must not block it.
  Result<> enableProxy(const std::string& dataDir, bool ownTun = false);
  Result<> restoreProxy(const std::string& dataDir);
  Result<> proxyReadyForInstall();
  // The current settings of the chosen store (for the diagnosis).
  Result<ProxySettings> readCurrent();
  // The chosen store and every proxy value in it, one "name = value" line each (for the
  // local diagnostic report); an error when the store cannot be opened or read.
  Result<std::string> describeCurrent();

  const std::string& currentStore() const { return current_; }

 private:
  Result<> checkInterfaces(bool ownTun);

  OpenStore open_;
  std::string current_;
  platform::NetCounterSource& interfaces_;
};

// Reads the three values' state from a store.
Result<ProxySettings> readProxySettings(platform::SettingsKey& key);
Result<> checkProxyAvailable(platform::SettingsKey& key);

// Opens a store by id: the desktop's ("registry" on Windows, "gnome" on Linux) or "file:<path>".
Result<std::unique_ptr<platform::SettingsKey>> openProxyStore(const std::string& id);
// The store id the setting names: "auto" (the desktop's when usable, else the file), the
// desktop's id, "file".
std::string chooseProxyStore(const std::string& setting, const std::string& filePath);

}  // namespace vlm
