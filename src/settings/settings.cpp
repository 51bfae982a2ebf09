/*
 * Builds the program's settings by laying JSON text over a starting set of values, one key at a
 * time. loadSettings runs applySettingsText for the file beside the program and then for the
 * explicit file, so a later file wins only for the keys it names. Settings travel by value: a
 * failed step returns an error and leaves the caller's copy as it was. A new setting needs a field
 * in Settings and a branch in the key chain, or files naming it are refused.
 */
#include "settings/settings.hpp"

#include <fmt/format.h>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vlm {

Settings defaultSettings() { return Settings{}; }

Result<Settings> applySettingsText(Settings base, std::string_view text, const std::string& origin) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return fail(fmt::format("设置文件 {} 不是 JSON 对象", origin));
  // Makes the error for a value of the wrong JSON kind; origin puts the file's name in the
  // message, which matters when two files are applied.
  auto wrongKind = [&](const std::string& key, const char* kind) {
    return fail(fmt::format("设置文件 {}：{} 应为{}", origin, key, kind));
  };
  // Writes the target only after the kind check, so a wrong value leaves it unchanged.
  auto text1 = [&](const std::string& key, const json& v, std::string& out) -> Result<> {
    if (!v.is_string()) return wrongKind(key, "文本");
    out = v.get<std::string>();
    return {};
  };
  // Replaces the whole list and demands exactly the given number of texts: with size 2, one URL or
  // three are both refused. Items gather in a local vector first, so a bad second item does not
  // leave the target half filled.
  auto list = [&](const std::string& key, const json& v, std::vector<std::string>& out, size_t size) -> Result<> {
    if (!v.is_array() || v.size() != size) return wrongKind(key, fmt::format("{} 个文本的数组", size).c_str());
    std::vector<std::string> items;
    for (const auto& item : v) {
      if (!item.is_string()) return wrongKind(key, fmt::format("{} 个文本的数组", size).c_str());
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
    return {};
  };
  for (const auto& [key, value] : doc->items()) {
    // Starts as success, so branches that store their value directly pass the shared check at the
    // end of the loop.
    Result<> r;
    if (key == "serve_port") {
      // The range is tested on the wide integer before narrowing to int: 65536 and -1 are refused
      // rather than wrapped, 0 is accepted, and 8080.0 is refused because it is not an integer in
      // JSON terms.
      if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 65535) {
        return fail(fmt::format("设置文件 {}：serve_port 应为 0 到 65535 的整数", origin));
      }
      base.servePort = value.get<int>();
    } else if (key == "service_root") {
      r = text1(key, value, base.serviceRoot);
    } else if (key == "fallback_roots") {
      r = list(key, value, base.fallbackRoots, 2);
    } else if (key == "root_list_urls") {
      r = list(key, value, base.rootListURLs, 2);
    } else if (key == "domain_list_urls") {
      r = list(key, value, base.domainListURLs, 2);
    } else if (key == "device_id") {
      r = text1(key, value, base.deviceID);
    } else if (key == "login_secret") {
      r = text1(key, value, base.loginSecret);
    } else if (key == "extra_ca_file") {
      r = text1(key, value, base.extraCAFile);
    } else if (key == "system_proxy") {
      r = text1(key, value, base.systemProxy);
      // Testing r first keeps the wrong-kind error: without it a number here would skip the
      // assignment and the old value would be judged instead.
      if (r && base.systemProxy != "auto" && base.systemProxy != "gnome" && base.systemProxy != "registry" &&
          base.systemProxy != "file") {
        return fail(fmt::format("设置文件 {}：system_proxy 应为 auto、gnome、registry 或 file", origin));
      }
    } else if (key == "tunnel_check_url") {
      r = text1(key, value, base.tunnelCheckURL);
    } else if (key == "probe_check_url") {
      r = text1(key, value, base.probeCheckURL);
    } else if (key == "installer_record_file") {
      r = text1(key, value, base.installerRecordFile);
    } else if (key == "system_proxy_file") {
      r = text1(key, value, base.systemProxyFile);
    } else if (key == "core_sha256") {
      r = text1(key, value, base.coreSha256);
      // The trimmed view serves only this check; the stored text keeps its surrounding spaces and
      // letter case. Blank text passes, and otherwise exactly 64 hexadecimal digits are required.
      std::string_view d = text::trimSpace(base.coreSha256);
      if (r && !d.empty() && (d.size() != 64 || d.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)) {
        return fail(fmt::format("设置文件 {}：core_sha256 应为 64 位十六进制文本或空", origin));
      }
    } else if (key == "update_signer_sha256") {
      r = text1(key, value, base.updateSignerSha256);
      std::string_view d = text::trimSpace(base.updateSignerSha256);
      if (r && !d.empty() && (d.size() != 64 || d.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)) {
        return fail(fmt::format("设置文件 {}：update_signer_sha256 应为 64 位十六进制文本或空", origin));
      }
    } else if (key == "update_keyring") {
      r = text1(key, value, base.updateKeyring);
    } else if (key == "core_min_size") {
      if (!value.is_number_integer() || value.get<long long>() < 1) {
        return fail(fmt::format("设置文件 {}：core_min_size 应为正整数", origin));
      }
      base.coreMinSize = value.get<long long>();
    } else if (key == "core_download_file") {
      r = text1(key, value, base.coreDownloadFile);
      // The name becomes the last part of a download URL, so separators are refused, and so are
      // the characters that would start a query, a fragment or an escape: "a/b" and "a%2Fb" both
      // fail.
      if (r && (base.coreDownloadFile.empty() || base.coreDownloadFile.find_first_of("/\\?#%") != std::string::npos)) {
        return fail(fmt::format("设置文件 {}：core_download_file 应为不含路径的文件名", origin));
      }
    } else if (key == "code_raw_host") {
      r = text1(key, value, base.codeRawHost);
    } else if (key == "update_code_host") {
      r = text1(key, value, base.updateCodeHost);
    } else if (key == "update_repository") {
      r = text1(key, value, base.updateRepository);
    } else if (key == "update_bucket_host") {
      r = text1(key, value, base.updateBucketHost);
    } else if (key == "update_attachment_host") {
      r = text1(key, value, base.updateAttachmentHost);
    } else if (key == "connect_to") {
      if (!value.is_object()) return wrongKind(key, "对象");
      // The new map replaces the old one instead of merging with it, so an empty object clears
      // mappings set by an earlier file.
      std::map<std::string, std::string> m;
      for (const auto& [from, to] : value.items()) {
        if (!to.is_string()) return wrongKind(key, "文本到文本的对象");
        m[from] = to.get<std::string>();
      }
      base.connectTo = std::move(m);
    } else {
      return fail(fmt::format("设置文件 {}：未知的设置 {}", origin, key));
    }
    // Errors that text1 and list left in r end the run here, at the first bad key.
    if (!r) return std::unexpected(r.error());
  }
  return base;
}

Result<Settings> loadSettings(const std::string& programDir, const std::string& explicitFile, Settings base) {
  Settings s = std::move(base);
  std::string beside = files::join({programDir, "velmora-settings.json"});
  // Only absence is tolerated; a file that is there but cannot be read or applied stops the load.
  if (!files::missing(beside)) {
    auto text = files::readAll(beside, 1 << 20);
    if (!text) return std::unexpected(text.error());
    auto r = applySettingsText(s, *text, beside);
    if (!r) return r;
    s = *r;
  }
  // No absence test here: a file the caller named must be readable, or the load fails.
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
