// The report's Windows tools, from the system folder (never whatever "reg.exe" the search path
// finds first), and the proxy variables of this process's environment.
#include "platform/diagnostic_tools.hpp"

#include "platform/windows/wide.hpp"

namespace vlm::platform {
namespace {

std::string systemTool(const char* name) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // GetSystemDirectoryW returns the length without the terminator on success, 0 on failure, and
  // the size it needs when the buffer is too small. Only 0 < n < MAX_PATH means `dir` holds a
  // path; otherwise the usual folder stands in.
  std::string base = n > 0 && n < MAX_PATH ? win::portablePath(std::wstring_view(dir, n)) : std::string("C:/Windows/System32");
  return base + "/" + name;
}

}  // namespace

std::vector<DiagnosticTool> diagnosticTools() {
  return {
      {"Windows 代理注册表设置",
       {systemTool("reg.exe"), {"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"}, {}}},
      {"netsh winhttp 代理状态", {systemTool("netsh.exe"), {"winhttp", "show", "proxy"}, {}}},
      {"路由表", {systemTool("route.exe"), {"print"}, {}}},
      {"网卡信息", {systemTool("ipconfig.exe"), {"/all"}, {}}},
  };
}

std::string toolOutputText(std::string raw) {
  if (raw.empty()) return raw;
  // Console tools write in the OEM code page when their output is redirected. The first call only
  // measures and the second converts; text that can't be converted goes back as it came.
  int n = MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
  if (n <= 0) return raw;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), w.data(), n);
  return win::narrow(w);
}

std::string proxyEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is strings laid end to end and closed by an empty one: from "A=1" the step is 3 + 1
  // characters, past its terminator.
  for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) entries.push_back(win::narrow(e));
  if (block) FreeEnvironmentStringsW(block);
  return proxyEnvironmentOf(entries);
}

}  // namespace vlm::platform
