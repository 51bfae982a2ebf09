// The part of the report's environment section that is the same on every system.
#include "platform/diagnostic_tools.hpp"

#include <algorithm>
#include <cctype>

#include "util/text.hpp"

namespace vlm::platform {

std::string proxyEnvironmentOf(const std::vector<std::string>& entries) {
  std::vector<std::string> lines;
  for (const auto& entry : entries) {
    auto eq = entry.find('=', 1);  // Windows keeps per-drive folders as "=C:=C:\\..."
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!lower.ends_with("_proxy")) continue;
    // The value's user information goes, also where the scheme is left out ("user:pw@host:port").
    std::string value = entry.substr(eq + 1);
    if (value.find("://") == std::string::npos) value = text::redactUrlUserInfo("x://" + value).substr(4);
    lines.push_back(name + "=" + text::redactUrlUserInfo(value));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace vlm::platform
