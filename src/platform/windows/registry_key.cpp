// The per-user proxy settings in the registry: a key under HKEY_CURRENT_USER, read and written
// one value at a time, and WinINET told after changes so running programs pick them up. A value
// of another type than asked, or of a size no proxy setting has, reads as an error: the caller
// treats it as unreadable rather than guessing at its meaning.
#include <windows.h>
#include <wininet.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/settings_key.hpp"
#include "platform/windows/registry_key.hpp"
#include "platform/windows/wide.hpp"

namespace vlm::platform {
namespace {

constexpr char kInternetSettings[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Far above any real proxy list or script address, far below what would hurt to read.
constexpr DWORD kTextLimit = 64 * 1024;

class RegistryKey final : public SettingsKey {
 public:
  RegistryKey(HKEY key, std::string path) : key_(key), path_(std::move(path)) {}
  ~RegistryKey() override { RegCloseKey(key_); }

  Result<std::optional<uint64_t>> readNumber(const std::string& name) override {
    DWORD type = 0;
    unsigned char data[8];
    DWORD size = sizeof data;
    LSTATUS rc = RegQueryValueExW(key_, win::wide(name).c_str(), nullptr, &type, data, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<uint64_t>();
    if (rc == ERROR_MORE_DATA) return fail(fmt::format("注册表值 {} 不是数值", name));
    if (rc != ERROR_SUCCESS) return fail(win::errorText(fmt::format("读取注册表值 {}", name), static_cast<DWORD>(rc)));
    if (type == REG_DWORD && size == 4) {
      uint32_t v;
      std::memcpy(&v, data, 4);
      return std::optional<uint64_t>(v);
    }
    if (type == REG_QWORD && size == 8) {
      uint64_t v;
      std::memcpy(&v, data, 8);
      return std::optional<uint64_t>(v);
    }
    return fail(fmt::format("注册表值 {} 不是数值", name));
  }

  Result<std::optional<std::string>> readText(const std::string& name) override {
    std::wstring wname = win::wide(name);
    DWORD type = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(key_, wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    if (rc != ERROR_SUCCESS) return fail(win::errorText(fmt::format("读取注册表值 {}", name), static_cast<DWORD>(rc)));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return fail(fmt::format("注册表值 {} 不是文本", name));
    if (size > kTextLimit) return fail(fmt::format("注册表值 {} 过长（{} 字节）", name, size));
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(key_, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    // It may have changed between the two reads: a vanished value is missing, any other change is
    // read again by the caller's own read-back.
    if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    if (rc == ERROR_MORE_DATA) return fail(fmt::format("注册表值 {} 过长", name));
    if (rc != ERROR_SUCCESS) return fail(win::errorText(fmt::format("读取注册表值 {}", name), static_cast<DWORD>(rc)));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return fail(fmt::format("注册表值 {} 不是文本", name));
    buf.resize(got / sizeof(wchar_t));
    // Stored texts end with one terminating zero, unless written carelessly.
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    if (buf.find(L'\0') != std::wstring::npos) return fail(fmt::format("注册表值 {} 不是文本", name));
    return std::optional<std::string>(win::narrow(buf));
  }

  Result<> setNumber(const std::string& name, uint32_t value) override {
    DWORD v = value;
    LSTATUS rc = RegSetValueExW(key_, win::wide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    if (rc != ERROR_SUCCESS) return fail(win::errorText(fmt::format("写入注册表值 {}", name), static_cast<DWORD>(rc)));
    return {};
  }

  Result<> setText(const std::string& name, const std::string& value) override {
    std::wstring w = win::wide(value);
    LSTATUS rc = RegSetValueExW(key_, win::wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                                static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return fail(win::errorText(fmt::format("写入注册表值 {}", name), static_cast<DWORD>(rc)));
    return {};
  }

  Result<bool> remove(const std::string& name) override {
    LSTATUS rc = RegDeleteValueW(key_, win::wide(name).c_str());
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    if (rc != ERROR_SUCCESS) return fail(win::errorText(fmt::format("删除注册表值 {}", name), static_cast<DWORD>(rc)));
    return true;
  }

  void notify() override {
    // WinINET keeps the connection's settings a second time (the Connections key's blob): they
    // are written from the values too, so both copies say the same.
    if (path_ == kInternetSettings) writeConnectionSettings();
    // Running programs re-read the settings (39) and refresh their connections (37).
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  }

  Result<> inEffect() override {
    if (path_ != kInternetSettings) return {};
    INTERNET_PER_CONN_OPTIONW options[2]{};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = 2;
    list.pOptions = options;
    DWORD size = sizeof list;
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
      return fail(win::errorText("读取系统代理的连接设置"));
    }
    std::string server = options[1].Value.pszValue ? win::narrow(options[1].Value.pszValue) : std::string();
    if (options[1].Value.pszValue) GlobalFree(options[1].Value.pszValue);
    const bool proxied = (options[0].Value.dwValue & PROXY_TYPE_PROXY) != 0;
    auto enable = readNumber("ProxyEnable");
    auto loose = readText("ProxyServer");
    if (!enable || !loose) return {};  // unreadable values are the caller's to report
    const bool wanted = enable->value_or(0) != 0;
    if (proxied != wanted || (wanted && server != loose->value_or(""))) {
      return fail("系统代理的连接设置与注册表值不一致，其他程序可能仍按旧设置上网");
    }
    return {};
  }

  std::string id() const override { return path_ == kInternetSettings ? std::string(kDesktopKeyId) : "registry:" + path_; }

 private:
  void writeConnectionSettings() {
    auto enable = readNumber("ProxyEnable");
    auto server = readText("ProxyServer");
    auto bypass = readText("ProxyOverride");
    auto script = readText("AutoConfigURL");
    if (!enable || !server || !bypass || !script) return;  // nothing readable to copy
    std::wstring serverText = win::wide(server->value_or("")), bypassText = win::wide(bypass->value_or("")),
                 scriptText = win::wide(script->value_or(""));
    INTERNET_PER_CONN_OPTIONW options[4]{};
    DWORD count = 0;
    options[count].dwOption = INTERNET_PER_CONN_FLAGS;
    options[count++].Value.dwValue =
        PROXY_TYPE_DIRECT | (enable->value_or(0) != 0 ? PROXY_TYPE_PROXY : 0) | (*script ? PROXY_TYPE_AUTO_PROXY_URL : 0);
    // Only what the values hold: a value that is missing stays missing.
    if (*server) {
      options[count].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
      options[count++].Value.pszValue = serverText.data();
    }
    if (*bypass) {
      options[count].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
      options[count++].Value.pszValue = bypassText.data();
    }
    if (*script) {
      options[count].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
      options[count++].Value.pszValue = scriptText.data();
    }
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = count;
    list.pOptions = options;
    InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list);
  }

  HKEY key_;
  std::string path_;
};

}  // namespace

const char kDesktopKeyId[] = "registry";

Result<std::unique_ptr<SettingsKey>> openRegistryKey(const std::string& path) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, win::wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return fail(win::errorText("打开注册表 HKCU\\" + path, static_cast<DWORD>(rc)));
  return std::unique_ptr<SettingsKey>(new RegistryKey(key, path));
}

Result<std::unique_ptr<SettingsKey>> openDesktopKey() { return openRegistryKey(kInternetSettings); }

bool desktopKeyUsable() { return true; }

}  // namespace vlm::platform
