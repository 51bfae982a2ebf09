// The user's folders from the shell's known folders: the roaming application data (where the
// profile follows the user between machines) and Downloads.
#include "platform/paths.hpp"

#include <shlobj.h>

#include "platform/windows/wide.hpp"

namespace vlm::platform {
namespace {

Result<std::string> knownFolder(REFKNOWNFOLDERID id, const char* what) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path ? win::portablePath(path) : std::string();
  CoTaskMemFree(path);
  if (out.empty()) return fail(win::errorText(std::string("cannot find the ") + what + " folder", static_cast<DWORD>(hr)));
  return out;
}

}  // namespace

const char kProgramSuffix[] = ".exe";

Result<std::string> userConfigDir() { return knownFolder(FOLDERID_RoamingAppData, "application data"); }

// A roaming profile is copied at every sign-in and sign-out: the web view's caches stay local.
Result<std::string> userLocalDataDir() { return knownFolder(FOLDERID_LocalAppData, "local application data"); }

Result<std::string> executableDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::errorText("cannot find the executable's path"));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return fail("cannot find the executable's path");
    buf.resize(buf.size() * 2);
  }
  std::string path = win::portablePath(buf);
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return fail("cannot find the executable's path");
  return path.substr(0, slash);
}

Result<std::string> downloadDir() { return knownFolder(FOLDERID_Downloads, "Downloads"); }

}  // namespace vlm::platform
