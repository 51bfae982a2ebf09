/*
 * Builds the whole report in one string, section by section, and passes it through scrubLog once
 * just before the first write, so text appended after that call would not be redacted. The saved
 * state is copied under legacy.mu, and the lock is released before the slow file reads and tool
 * runs. A section that cannot be read leaves a note in place of its content; the call fails when
 * neither destination can be written.
 */
#include "app/local_report.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "app/trace.hpp"
#include "util/files.hpp"
#include "util/time_format.hpp"

namespace vlm {

namespace {

constexpr size_t kCoreLogTail = 20000;

void fileSection(std::string& out, const std::string& title, const std::string& path, size_t limit) {
  out += fmt::format("==== {} ({}) ====\n", title, path);
  // Asks for one byte more than the limit, which is how a longer file is told from one of exactly
  // that size: with 20000, a read of 20001 bytes gets the omission note and drops its first byte.
  // A limit of 0 reads the whole file.
  auto text = limit ? files::readTail(path, limit + 1) : files::readAll(path);
  if (!text) {
    out += "(读取失败: " + text.error().text + ")\n\n";
    return;
  }
  if (limit && text->size() > limit) {
    out += "...(前面部分省略)...\n";
    out += text->substr(text->size() - limit);
  } else {
    out += *text;
  }
  out += "\n\n";
}

void commandHeader(std::string& out, const std::string& title) { out += "==== " + title + " ====\n"; }

void exitStatus(std::string& out, const std::string& why) { out += "(退出状态: " + why + ")\n"; }

void toolSection(std::string& out, platform::Launcher& launcher, const platform::DiagnosticTool& tool,
                 std::chrono::milliseconds limit, const std::string& scratch) {
  commandHeader(out, tool.title);
  platform::LaunchSpec spec = tool.spec;
  spec.outputFile = scratch;
  auto code = platform::runWithLimit(launcher, spec, limit);
  // Output is added before the exit code is looked at, so whatever a failing tool managed to write
  // still gets into the report.
  if (auto text = files::readAll(scratch, 8u << 20)) out += platform::toolOutputText(std::move(*text));
  (void)files::removeFile(scratch);
  if (!code) {
    exitStatus(out, code.error().text);
  } else if (*code != 0) {
    exitStatus(out, fmt::format("exit status {}", *code));
  }
  out += "\n";
}

}  // namespace

Result<std::string> CollectDiagnosticLog(App& app, const ReportOptions& options) {
  LegacyApp& legacy = app.legacy();
  const Paths& paths = legacy.paths();
  AppState state;
  {
    std::lock_guard lock(legacy.mu);
    state = legacy.loadStateLocked();
  }
  std::string out = "Velmora 诊断日志 - 内网访问问题排查\n";
  out += "生成时间: " + localDateTime(std::chrono::system_clock::now()) + "\n";
  out += "客户端版本: " + legacy.AppVersion() + "\n\n";
  out += "==== 客户端设置 ====\n";
  out += fmt::format("模式: {} / 代理所有应用(TUN): {}\n\n", state.Mode, state.ProxyAllApps);
  out += "==== 运行状态 ====\n";
  out += fmt::format("sing-box Running: {}\n\n", app.Status().running);
  fileSection(out, "当前 sing-box 配置", paths.configPath(), 0);
  fileSection(out, "sing-box 运行日志（末尾 20000 字节）", paths.logPath(), kCoreLogTail);

  commandHeader(out, "系统代理设置");
  if (auto store = app.systemProxy().describeCurrent()) {
    out += *store;
  } else {
    exitStatus(out, store.error().text);
  }
  out += "\n";
  commandHeader(out, "环境代理变量");
  out += platform::proxyEnvironment();
  out += "\n";
  // Tool output is collected in a private scratch file of the data folder.
  (void)files::makeDirs(paths.dataDir, 0755);
  // One path serves all the tools in turn: toolSection reads and removes the file before the next
  // tool starts, so they must not run in parallel.
  std::string scratch = files::uniquePath(paths.dataDir, "report-tool-", ".out");
  for (const auto& tool : options.tools ? *options.tools : platform::diagnosticTools()) {
    toolSection(out, app.launcher(), tool, options.toolLimit, scratch);
  }

  std::string text = scrubLog(out);
  std::string first = files::join({paths.baseDir, "Velmora-diagnostic.txt"});
  if (files::writeAtomic(first, text, 0644)) return first;
  std::string second = files::join({paths.dataDir, "Velmora-diagnostic.txt"});
  auto w = files::writeAtomic(second, text, 0644);
  if (!w) return fail("诊断日志写入失败（安装目录和数据目录都试过了）：" + w.error().text);
  return second;
}

std::string ReadLogs(const LegacyApp& legacy) { return files::readTail(legacy.paths().logPath(), 12000).value_or(""); }

}  // namespace vlm
