#include <cstdlib>
#include <fmt/format.h>
#include <gio/gio.h>

#include "platform/settings_key.hpp"

namespace vlm::platform {
namespace {

// How the Windows-style values map onto org.gnome.system.proxy:
//   ProxyEnable   <-> mode: "manual" is 1, anything else 0. The mode always has a value, so
//                     ProxyEnable is never missing; removing it resets the mode to its default.
//   ProxyServer   <-> the http and https host and port together: "host:port" when both are the
//                     same, else "http=host:port;https=host:port" (only the ones with a host).
//                     GNOME's defaults are an empty host and port 8080; "missing" means both
//                     hosts are empty. Removing it resets both to those defaults.
//   AutoConfigURL <-> while the mode is "auto": the autoconfig URL, or "auto" when it is empty
//                     (automatic discovery is still someone else's proxy we must not take over);
//                     missing in every other mode.
// The socks entry and the ignore list are never touched.
constexpr char kSchema[] = "org.gnome.system.proxy";

struct HostPort {
  std::string host;
  int port = 8080;
};

std::string text(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

class GnomeKey final : public SettingsKey {
 public:
  GnomeKey()
      : root_(g_settings_new(kSchema)),
        http_(g_settings_get_child(root_, "http")),
        https_(g_settings_get_child(root_, "https")) {}
  ~GnomeKey() override {
    g_settings_sync();
    g_object_unref(https_);
    g_object_unref(http_);
    g_object_unref(root_);
  }

  Result<std::optional<uint64_t>> readNumber(const std::string& name) override {
    if (name != "ProxyEnable") return std::optional<uint64_t>();
    return std::optional<uint64_t>(text(root_, "mode") == "manual" ? 1 : 0);
  }

  Result<std::optional<std::string>> readText(const std::string& name) override {
    if (name == "AutoConfigURL") {
      if (text(root_, "mode") != "auto") return std::optional<std::string>();
      std::string url = text(root_, "autoconfig-url");
      return std::optional<std::string>(url.empty() ? "auto" : url);
    }
    if (name != "ProxyServer") return std::optional<std::string>();
    HostPort h{text(http_, "host"), g_settings_get_int(http_, "port")};
    HostPort s{text(https_, "host"), g_settings_get_int(https_, "port")};
    if (h.host.empty() && s.host.empty()) return std::optional<std::string>();
    if (h.host == s.host && h.port == s.port) return std::optional<std::string>(fmt::format("{}:{}", h.host, h.port));
    std::string out;
    if (!h.host.empty()) out = fmt::format("http={}:{}", h.host, h.port);
    if (!s.host.empty()) out += fmt::format("{}https={}:{}", out.empty() ? "" : ";", s.host, s.port);
    return std::optional<std::string>(out);
  }

  Result<> setNumber(const std::string& name, uint32_t value) override {
    if (name != "ProxyEnable") return fail("unsupported value " + name);
    if (!g_settings_set_string(root_, "mode", value == 1 ? "manual" : "none")) return fail("cannot set the proxy mode");
    g_settings_sync();
    return {};
  }

  Result<> setText(const std::string& name, const std::string& value) override {
    if (name != "ProxyServer") return fail("unsupported value " + name);
    HostPort h, s;
    if (value.find('=') == std::string::npos) {
      auto hp = parse(value);
      if (!hp) return std::unexpected(hp.error());
      h = s = *hp;
    } else {
      size_t pos = 0;
      while (pos < value.size()) {
        size_t semi = value.find(';', pos);
        std::string item = value.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        pos = semi == std::string::npos ? value.size() : semi + 1;
        auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        auto hp = parse(item.substr(eq + 1));
        if (!hp) return std::unexpected(hp.error());
        if (item.substr(0, eq) == "http") h = *hp;
        if (item.substr(0, eq) == "https") s = *hp;
      }
    }
    bool ok = g_settings_set_string(http_, "host", h.host.c_str()) && g_settings_set_int(http_, "port", h.port) &&
              g_settings_set_string(https_, "host", s.host.c_str()) && g_settings_set_int(https_, "port", s.port);
    g_settings_sync();
    if (!ok) return fail("cannot set the proxy address");
    return {};
  }

  Result<bool> remove(const std::string& name) override {
    if (name == "ProxyEnable") {
      g_settings_reset(root_, "mode");
    } else if (name == "ProxyServer") {
      auto before = readText(name);
      for (GSettings* s : {http_, https_}) {
        g_settings_reset(s, "host");
        g_settings_reset(s, "port");
      }
      g_settings_sync();
      return before && before->has_value();
    } else {
      return false;
    }
    g_settings_sync();
    return true;
  }

  void notify() override {}
  std::string id() const override { return kDesktopKeyId; }

 private:
  static Result<HostPort> parse(const std::string& hostPort) {
    auto colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0) return fail("proxy address without a port: " + hostPort);
    char* end = nullptr;
    long port = std::strtol(hostPort.c_str() + colon + 1, &end, 10);
    if (*end || port <= 0 || port > 65535) return fail("proxy address with a bad port: " + hostPort);
    return HostPort{hostPort.substr(0, colon), static_cast<int>(port)};
  }

  GSettings* root_;
  GSettings* http_;
  GSettings* https_;
};

bool schemaInstalled() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);
  return true;
}

}  // namespace

const char kDesktopKeyId[] = "gnome";

Result<std::unique_ptr<SettingsKey>> openDesktopKey() {
  if (!schemaInstalled()) return fail("GNOME 代理设置不可用（缺少 org.gnome.system.proxy）");
  return std::unique_ptr<SettingsKey>(new GnomeKey());
}

bool desktopKeyUsable() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return schemaInstalled() && bus && *bus && desktop && *desktop;
}

}  // namespace vlm::platform
