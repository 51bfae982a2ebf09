#include "platform/diagnostic_tools.hpp"

#include <algorithm>
#include <cctype>
#include <unistd.h>

#include "util/text.hpp"

extern char** environ;

namespace vlm::platform {

namespace {

std::string findTool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string("/usr/sbin/") + name;  // a missing tool reports its start failure
}

}  // namespace

std::vector<DiagnosticTool> diagnosticTools() {
  std::string ip = findTool("ip");
  return {
      {"路由表", {ip, {"route", "show", "table", "all"}, {}}},
      {"网卡信息", {ip, {"addr", "show"}, {}}},
  };
}

std::string proxyEnvironment() {
  std::vector<std::string> lines;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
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
