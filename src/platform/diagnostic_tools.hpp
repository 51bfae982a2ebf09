// This platform's tools whose output goes into the local diagnostic report: the routing
// table and the network interfaces (run as hidden children, no shell), and the proxy
// variables of this process's environment (read in place).
#pragma once

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace vlm::platform {

struct DiagnosticTool {
  std::string title;  // the report section's title
  LaunchSpec spec;
};

std::vector<DiagnosticTool> diagnosticTools();
// A tool's output as UTF-8 text: Windows' console tools write in the OEM code page when their
// output is a file (GBK on a Chinese system), Linux's tools write UTF-8 already.
std::string toolOutputText(std::string raw);

// "NAME=value" lines of the environment's proxy variables (http_proxy, HTTPS_PROXY,
// all_proxy, no_proxy, ... in any letter case), sorted, with the user information of each URL
// (written with or without its scheme) replaced by "[REDACTED]"; empty when none is set.
std::string proxyEnvironment();
// The same lines from given "NAME=value" entries.
std::string proxyEnvironmentOf(const std::vector<std::string>& entries);

}  // namespace vlm::platform
