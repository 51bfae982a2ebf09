/*
 * Supplies the commands that show routes and network interfaces, and passes the process
 * environment to proxyEnvironmentOf.
 */
#include "platform/diagnostic_tools.hpp"

#include <unistd.h>

extern char** environ;

namespace vlm::platform {

namespace {

std::string findTool(const char* name) {
  // Looks in fixed directories, not PATH, so the user's environment cannot change which program is
  // found; the first executable match wins.
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string("/usr/sbin/") + name;  // a missing tool reports its start failure
}

}  // namespace

std::string toolOutputText(std::string raw) { return raw; }

std::vector<DiagnosticTool> diagnosticTools() {
  std::string ip = findTool("ip");
  return {
      {"路由表", {ip, {"route", "show", "table", "all"}, {}}},
      {"网卡信息", {ip, {"addr", "show"}, {}}},
  };
}

std::string proxyEnvironment() {
  std::vector<std::string> entries;
  // environ can be null, for example after clearenv, so it is tested before it is followed.
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return proxyEnvironmentOf(entries);
}

}  // namespace vlm::platform
