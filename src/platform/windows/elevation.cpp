// Elevation through the shell: ShellExecuteEx with the verb "runas" shows the system's consent
// prompt and starts the installer with administrator rights, on its own (not in the client's
// job), so it may replace the client while it works.
#include "platform/elevation.hpp"

#include "platform/windows/wide.hpp"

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

class ShellElevator final : public Elevator {
 public:
  Result<> runInstaller(const std::string& path) override {
    std::wstring file = win::nativePath(path);
    auto slash = file.rfind(L'\\');
    std::wstring folder = slash == std::wstring::npos ? std::wstring() : file.substr(0, slash);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = nullptr;
    info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
      DWORD e = GetLastError();
      if (e == ERROR_CANCELLED) return fail("用户取消了管理员授权");
      return fail(win::errorText("ShellExecuteEx runas", e));
    }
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
