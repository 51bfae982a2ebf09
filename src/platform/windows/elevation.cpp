// Elevation through the shell: ShellExecuteEx with the verb "runas" shows the system's consent
// prompt and starts the installer with administrator rights, on its own (not in the client's
// job), so it may replace the client while it works.
#include "platform/elevation.hpp"

#include "platform/windows/command_line.hpp"
#include "platform/windows/wide.hpp"

#include <objbase.h>
#include <shellapi.h>

#include <fmt/format.h>

namespace vlm::platform {
namespace {

bool processIsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  win::Handle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD n = 0;
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &n) && elevation.TokenIsElevated;
}

// The program's own window, when it shows one: the consent prompt belongs in front of it
// (with no owner it may open behind, unseen, and the update seems to hang).
HWND ownWindow() {
  for (HWND w = FindWindowW(L"VelmoraNewServiceWindow", nullptr); w; w = FindWindowExW(nullptr, w, L"VelmoraNewServiceWindow", nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId()) return w;
  }
  return nullptr;
}

// Starts `file` with `parameters` through the consent prompt, in front of the program's window.
// ShellExecuteEx may hand the start to a shell extension through COM: the calling thread (a
// bridge call's) gets COM as Microsoft documents it for the call. The started process's handle
// when asked for; the error text ends with `what` when the user declined.
Result<win::Handle> startElevated(const std::wstring& file, const std::wstring& parameters, bool wantProcess, int show,
                                  const std::string& declined) {
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto slash = file.rfind(L'\\');
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : file.substr(0, slash);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | (wantProcess ? SEE_MASK_NOCLOSEPROCESS : 0);
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
  info.nShow = show;
  info.hwnd = ownWindow();
  BOOL started = ShellExecuteExW(&info);
  DWORD e = GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!started) {
    if (e == ERROR_CANCELLED) return fail(declined);
    return fail(win::errorText("ShellExecuteEx runas", e));
  }
  return win::Handle(info.hProcess);
}

class ShellElevator final : public Elevator {
 public:
  Result<> runInstaller(const std::string& path) override {
    auto started = startElevated(win::nativePath(path), L"", false, SW_SHOWNORMAL, "用户取消了管理员授权");
    if (!started) return std::unexpected(started.error());
    return {};
  }

  Result<> installCore(const std::string& program, const std::string& staged) override {
    std::wstring parameters = win::wide(win::commandLine({"--install-core", staged}));
    auto process = startElevated(win::nativePath(program), parameters, true, SW_HIDE, "用户取消了管理员授权，核心组件未修复");
    if (!process) return std::unexpected(process.error());
    if (!*process) return fail("以管理员身份修复核心组件未完成");
    if (WaitForSingleObject(process->get(), 120000) != WAIT_OBJECT_0) return fail("以管理员身份修复核心组件超时");
    DWORD code = 1;
    GetExitCodeProcess(process->get(), &code);
    if (code != 0) return fail(fmt::format("以管理员身份修复核心组件未完成（退出码 {}）", code));
    return {};
  }

  // A TUN adapter on Windows needs the whole client elevated: the core inherits its rights.
  Result<> grantNetAdmin(const std::string&) override {
    if (processIsElevated()) return {};
    return fail("代理所有应用（TUN）需要以管理员身份运行客户端：请右键“以管理员身份运行”后重试");
  }
};

}  // namespace

InstallerKind systemInstallerKind() { return InstallerKind::WindowsSetup; }

Result<files::File> openInstallerHeld(const std::string& path) {
  // Reading is shared (the system loads the program from the same file while we hold it);
  // writing, renaming and deleting are not, until the handle closes.
  HANDLE h = CreateFileW(win::nativePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::errorText("CreateFile " + path, GetLastError()));
  return files::File(static_cast<long long>(reinterpret_cast<intptr_t>(h)));
}

Elevator& systemElevator() {
  static ShellElevator e;
  return e;
}

}  // namespace vlm::platform
