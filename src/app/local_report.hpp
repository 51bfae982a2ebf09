// The local diagnostic report ("Velmora-diagnostic.txt"): the client's settings and state,
// the running core configuration, the core log's tail, the system proxy store and this
// machine's routes, interfaces and proxy variables, redacted as support texts are, written to
// the program folder or else the data folder. Tools run hidden one after another, each ended
// at its own time limit; an unreadable file or a failing tool is recorded in the report and
// never stops it. Also the core log's tail for the page.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/diagnostic_tools.hpp"

namespace vlm {

struct ReportOptions {
  std::optional<std::vector<platform::DiagnosticTool>> tools;  // nullopt: this platform's
  std::chrono::milliseconds toolLimit{10000};
};

// The path written, or "诊断日志写入失败（安装目录和数据目录都试过了）：…".
Result<std::string> CollectDiagnosticLog(App& app, const ReportOptions& options = {});

// The last 12,000 bytes of core.log (all of it when shorter); empty when unreadable.
std::string ReadLogs(const LegacyApp& legacy);

}  // namespace vlm
