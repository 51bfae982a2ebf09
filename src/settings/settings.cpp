#include "settings/settings.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "util/files.hpp"
#include "util/json.hpp"

namespace vlm {

Settings defaultSettings() { return Settings{}; }

Result<Settings> applySettingsText(Settings base, std::string_view text, const std::string& origin) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return fail(fmt::format("设置文件 {} 不是 JSON 对象", origin));
  for (const auto& [key, value] : doc->items()) {
    if (key == "serve_port") {
      if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 65535) {
        return fail(fmt::format("设置文件 {}：serve_port 应为 0 到 65535 的整数", origin));
      }
      base.servePort = value.get<int>();
    } else {
      return fail(fmt::format("设置文件 {}：未知的设置 {}", origin, key));
    }
  }
  return base;
}

Result<Settings> loadSettings(const std::string& programDir, const std::string& explicitFile) {
  Settings s = defaultSettings();
  std::string beside = files::join({programDir, "velmora-settings.json"});
  struct stat st {};
  if (::stat(beside.c_str(), &st) == 0) {
    auto text = files::readAll(beside, 1 << 20);
    if (!text) return std::unexpected(text.error());
    auto r = applySettingsText(s, *text, beside);
    if (!r) return r;
    s = *r;
  }
  if (!explicitFile.empty()) {
    auto text = files::readAll(explicitFile, 1 << 20);
    if (!text) return std::unexpected(text.error());
    auto r = applySettingsText(s, *text, explicitFile);
    if (!r) return r;
    s = *r;
  }
  return s;
}

}  // namespace vlm
