/*
 * Switches the user's system proxy to the local server and later puts the old values back.
 * Enabling first refuses foreign proxies and running TUN adapters, then saves a backup, sets the
 * address, and turns the switch on last. Restoring reads that backup, compares it with the
 * settings as they are now, undoes the switch before the address, and deletes the backup only at
 * the end. The backup file is the link between the two, so a failed or interrupted run can be
 * restored by a later call.
 */
#include "legacy/system_proxy.hpp"

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/json.hpp"

namespace vlm {
namespace {

constexpr char kBackupName[] = "proxy-backup.json";

// Sends the change notice when the scope ends, so an early return after a partial write still
// announces it.
struct Notifier {
  platform::SettingsKey* key = nullptr;
  ~Notifier() {
    if (key) key->notify();
  }
};

// A missing value and an empty one both come back as empty text; only a failed read is an error.
Result<std::string> autoConfigURL(platform::SettingsKey& key) {
  auto v = key.readText("AutoConfigURL");
  if (!v) return std::unexpected(v.error());
  return v->value_or("");
}

std::string encodeBackup(const ProxyBackup& b) {
  ordered_json o = ordered_json::object();
  o["Enable"] = b.Enable;
  o["Server"] = b.Server;
  o["HadEnable"] = b.HadEnable;
  o["HadServer"] = b.HadServer;
  o["Store"] = b.Store;
  return dumpIndented(o, -1) + "\n";
}

// Missing or null fields keep their defaults, while a field of the wrong type refuses the whole
// backup, so nothing is restored from a half-read one.
Result<ProxyBackup> decodeBackup(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return fail("invalid JSON");
  if (!doc->is_object()) return fail("backup is not an object");
  ProxyBackup b;
  auto take = [&](const char* k, auto& out, auto check) -> Result<> {
    auto it = doc->find(k);
    if (it == doc->end() || it->is_null()) return {};
    if (!check(*it)) return fail(fmt::format("backup field {} has the wrong type", k));
    out = it->template get<std::decay_t<decltype(out)>>();
    return {};
  };
  // Checks the range before the value is narrowed to 32 bits: 4294967295 passes, 4294967296, -1
  // and 1.5 do not.
  auto isU32 = [](const json& v) { return v.is_number_unsigned() && v.get<uint64_t>() <= 0xffffffffu; };
  // All five fields are read before the loop starts; it then reports the first error in this
  // order.
  for (auto r : {take("Enable", b.Enable, isU32), take("Server", b.Server, [](const json& v) { return v.is_string(); }),
                 take("HadEnable", b.HadEnable, [](const json& v) { return v.is_boolean(); }),
                 take("HadServer", b.HadServer, [](const json& v) { return v.is_boolean(); }),
                 take("Store", b.Store, [](const json& v) { return v.is_string(); })}) {
    if (!r) return std::unexpected(r.error());
  }
  return b;
}

// Restore decisions, only while the settings still point at the local server.
bool restoreSwitch(const ProxySettings& now, const ProxyBackup& b) {
  // True only if the switch is on with our address and was not on before. With a saved 0 or no
  // saved value it must be undone; with a saved 1 there is nothing to change.
  return now.pointsAtLocal() && now.HadEnable && now.Enable == 1 && !(b.HadEnable && b.Enable == 1);
}
// A backup that already held the local address gives nothing better to return to, so the address
// is left as it is.
bool restoreAddress(const ProxySettings& now, const ProxyBackup& b) { return now.pointsAtLocal() && !b.usesLocalServer(); }

// Deleting a value that is already gone counts as success.
Result<> dropValue(platform::SettingsKey& key, const std::string& name) {
  auto r = key.remove(name);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

Result<ProxySettings> readProxySettings(platform::SettingsKey& key) {
  ProxySettings s;
  auto enable = key.readNumber("ProxyEnable");
  if (!enable) return std::unexpected(enable.error());
  // The outer result tells whether reading worked, the inner optional whether the value exists.
  // HadEnable keeps "absent" apart from a stored 0, which restoring needs to choose between
  // deleting and writing.
  if (*enable) {
    if (**enable > 0xffffffffull) return fail("Windows 代理开关数值无效");
    s.Enable = static_cast<uint32_t>(**enable);
    s.HadEnable = true;
  }
  auto server = key.readText("ProxyServer");
  if (!server) return std::unexpected(server.error());
  if (*server) {
    s.Server = **server;
    s.HadServer = true;
  }
  return s;
}

Result<> checkProxyAvailable(platform::SettingsKey& key) {
  auto s = readProxySettings(key);
  if (!s) return std::unexpected(s.error());
  auto pac = autoConfigURL(key);
  if (!pac) return std::unexpected(pac.error());
  // A server text left over with the switch off does not count as a proxy in use.
  if (s->Enable == 0 && pac->empty()) return {};
  return fail("检测到其他系统代理/PAC，请先断开旧客户端；新服不会覆盖它");
}

SystemProxy::SystemProxy(OpenStore open, std::string currentStore, platform::NetCounterSource& interfaces)
    : open_(std::move(open)), current_(std::move(currentStore)), interfaces_(interfaces) {}

Result<> SystemProxy::checkInterfaces(bool ownTun) {
  auto list = interfaces_.read();
  // A list that cannot be read does not block the connection.
  if (!list) return {};
  for (const auto& i : *list) {
    // The second name is tolerated when the caller runs its own adapter; the first blocks in
    // either case, though only while it is up.
    bool old = i.name == "VelmoraTun" || (i.name == "VelmoraNewTun" && !ownTun);
    if (old && i.up) return fail("检测到旧版TUN正在运行，请先断开旧版后测试新服");
  }
  return {};
}

Result<> SystemProxy::proxyAvailable() {
  if (auto r = checkInterfaces(false); !r) return r;
  auto key = open_(current_);
  if (!key) return std::unexpected(key.error());
  return checkProxyAvailable(**key);
}

Result<> SystemProxy::enableProxy(const std::string& dataDir, bool ownTun) {
  if (auto r = checkInterfaces(ownTun); !r) return r;
  auto opened = open_(current_);
  if (!opened) return std::unexpected(opened.error());
  platform::SettingsKey& key = **opened;
  if (auto r = checkProxyAvailable(key); !r) return r;
  // Read afresh for the backup, as the settings may have changed since the check above.
  auto before = readProxySettings(key);
  if (!before) return std::unexpected(before.error());
  if (before->Enable != 0) return fail("系统代理设置刚刚发生变化，请检查后重试");

  // The store's id goes into the backup so that restoring finds the same store. The result of
  // creating the folder is ignored because a missing folder shows up as a failed write next.
  ProxyBackup backup{before->Enable, before->Server, before->HadEnable, before->HadServer, key.id()};
  (void)files::makeDirs(dataDir, 0700);
  // The backup must be on disk before the first change; otherwise a crash in between would lose
  // the user's values.
  if (auto w = files::writeAtomic(files::join({dataDir, kBackupName}), encodeBackup(backup), 0600); !w) return w;

  // The address is written while the switch is still off, so turning it on does not activate the
  // old server.
  if (!before->pointsAtLocal()) {
    if (auto w = key.setText("ProxyServer", std::string(kLocalProxyServer)); !w) return w;
  }
  auto check = readProxySettings(key);
  if (!check) return std::unexpected(check.error());
  if (!check->pointsAtLocal()) return fail("Windows 系统代理地址未成功设置");
  // Someone else may have touched the switch between the two writes; then it is not turned on.
  if (check->HadEnable != before->HadEnable || check->Enable != 0) return fail("系统代理开关刚刚发生变化，请检查后重试");

  if (auto w = key.setNumber("ProxyEnable", 1); !w) return w;
  auto after = readProxySettings(key);
  if (!after) return std::unexpected(after.error());
  if (!after->pointsAtLocal() || after->Enable != 1) return fail("Windows 系统代理未成功启用");
  key.notify();
  return key.inEffect();
}

Result<> SystemProxy::restoreProxy(const std::string& dataDir) {
  const std::string path = files::join({dataDir, kBackupName});
  // No backup means nothing to undo, so repeated calls succeed.
  if (files::missing(path)) return {};
  auto text = files::readAll(path, 1 << 20);
  if (!text) return std::unexpected(text.error());
  auto backup = decodeBackup(*text);
  if (!backup) return std::unexpected(wrap("无法读取原系统代理设置", backup.error()));

  // Restore into the store the values came from, even if this run chose another one.
  auto opened = open_(backup->Store.empty() ? current_ : backup->Store);
  if (!opened) return std::unexpected(opened.error());
  platform::SettingsKey& key = **opened;
  auto now = readProxySettings(key);
  if (!now) return std::unexpected(now.error());

  // Declared after the opened key and so destroyed before it; the key is still alive when the
  // notice is sent.
  Notifier notifier;
  bool doSwitch = restoreSwitch(*now, *backup);
  bool doAddress = restoreAddress(*now, *backup);
  if (doSwitch || doAddress) notifier.key = &key;

  if (doSwitch) {
    // A value that did not exist before is deleted again, not written as 0.
    Result<> w = backup->HadEnable ? key.setNumber("ProxyEnable", backup->Enable) : dropValue(key, "ProxyEnable");
    if (!w) return w;
    auto again = readProxySettings(key);
    if (!again) return std::unexpected(again.error());
    // The switch is compared only while the address is still ours; if it changed meanwhile, the
    // settings belong to someone else.
    if (again->pointsAtLocal() &&
        (again->HadEnable != backup->HadEnable || (again->HadEnable && again->Enable != backup->Enable))) {
      return fail("Windows 系统代理开关尚未恢复");
    }
    // Decided anew from the fresh reading, so an address set by others in the meantime is not
    // overwritten.
    doAddress = restoreAddress(*again, *backup);
  }
  if (doAddress) {
    Result<> w = backup->HadServer ? key.setText("ProxyServer", backup->Server) : dropValue(key, "ProxyServer");
    if (!w) return w;
    auto again = readProxySettings(key);
    if (!again) return std::unexpected(again.error());
    if (again->pointsAtLocal()) return fail("Windows 系统代理地址尚未恢复");
  }
  // Every earlier failure returns before this line and leaves the backup for another try. It is
  // also deleted when nothing had to be undone.
  if (auto r = files::removeFile(path); !r) return std::unexpected(r.error());
  return {};
}

Result<> SystemProxy::proxyReadyForInstall() {
  auto key = open_(current_);
  if (!key) return std::unexpected(key.error());
  auto s = readProxySettings(**key);
  if (!s) return std::unexpected(s.error());
  // Both conditions are needed: our address with the switch off, or another proxy that is on, does
  // not hold up the installation.
  if (s->pointsAtLocal() && s->Enable != 0) return fail("系统代理仍指向 Velmora，请确认代理已断开");
  return {};
}

Result<ProxySettings> SystemProxy::readCurrent() {
  auto key = open_(current_);
  if (!key) return std::unexpected(key.error());
  return readProxySettings(**key);
}

Result<std::string> SystemProxy::describeCurrent() {
  auto key = open_(current_);
  if (!key) return std::unexpected(key.error());
  std::string out = "存储: " + current_ + "\n";
  for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"}) {
    std::string value = "(未设置)";
    // The switch is stored as a number and the other values as text, so they need different reads.
    if (std::string_view(name) == "ProxyEnable") {
      auto v = (*key)->readNumber(name);
      if (!v) return std::unexpected(v.error());
      if (*v) value = std::to_string(**v);
    } else {
      auto v = (*key)->readText(name);
      if (!v) return std::unexpected(v.error());
      if (*v) value = **v;
    }
    out += std::string(name) + " = " + value + "\n";
  }
  return out;
}

Result<std::unique_ptr<platform::SettingsKey>> openProxyStore(const std::string& id) {
  if (id == platform::kDesktopKeyId) return platform::openDesktopKey();
  // The length test demands a path after the five characters of "file:".
  if (id.starts_with("file:") && id.size() > 5) return platform::openFileKey(id.substr(5));
  return fail("未知的系统代理存储：" + id);
}

std::string chooseProxyStore(const std::string& setting, const std::string& filePath) {
  // With "auto" the desktop store is asked whether it is usable; otherwise the setting must equal
  // its id. Whatever else is given, "file" included, selects the file store.
  if (setting == "auto" ? platform::desktopKeyUsable() : setting == platform::kDesktopKeyId) return platform::kDesktopKeyId;
  return "file:" + filePath;
}

}  // namespace vlm
