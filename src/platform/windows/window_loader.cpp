// The window on Windows is a WebView2 view; without an installed runtime there is no window,
// and the program serves its page to the user's browser instead.
#include <windows.h>
#include <shlobj.h>

#include "platform/window.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/window_host.hpp"

namespace vlm::platform {
namespace win {
namespace {

// Lies below the Software key of either registry hive, so installedWebView2Version adds the prefix
// for each lookup.
constexpr wchar_t kClientKey[] = L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

std::optional<std::string> versionAt(HKEY root, const std::wstring& path, REGSAM view) {
  wchar_t buf[64];
  DWORD size = sizeof buf;
  DWORD type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return std::nullopt;
  LSTATUS rc = RegQueryValueExW(key, L"pv", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  // A value longer than the 64-character buffer makes the query fail and counts as no version, as
  // does a value of another type.
  if (rc != ERROR_SUCCESS || type != REG_SZ || size < sizeof(wchar_t)) return std::nullopt;
  std::wstring v(buf, size / sizeof(wchar_t));
  while (!v.empty() && v.back() == L'\0') v.pop_back();
  if (v.empty() || v == L"0.0.0.0") return std::nullopt;
  return narrow(v);
}

std::wstring knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::wstring out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) out = path;
  // The shell's buffer is the caller's to free even when the call fails; freeing null does
  // nothing.
  CoTaskMemFree(path);
  return out;
}

}  // namespace

std::optional<std::string> installedWebView2Version() {
  const std::wstring software = std::wstring(L"SOFTWARE\\") + kClientKey;
  const std::wstring user = std::wstring(L"Software\\") + kClientKey;
  if (auto v = versionAt(HKEY_LOCAL_MACHINE, software, KEY_WOW64_32KEY)) return v;
  if (auto v = versionAt(HKEY_CURRENT_USER, user, 0)) return v;
  return std::nullopt;
}

std::optional<std::wstring> webView2RuntimeLibrary() {
  auto version = installedWebView2Version();
  if (!version) return std::nullopt;
  const std::wstring tail = L"\\Microsoft\\EdgeWebView\\Application\\" + wide(*version) + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  // The first folder holding the file wins. An empty root is skipped because the tail alone would
  // name a path at the root of the current drive.
  for (REFKNOWNFOLDERID base : {FOLDERID_ProgramFilesX86, FOLDERID_ProgramFiles, FOLDERID_LocalAppData}) {
    std::wstring root = knownFolder(base);
    if (root.empty()) continue;
    std::wstring candidate = root + tail;
    DWORD a = GetFileAttributesW(candidate.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return std::nullopt;
}

}  // namespace win

namespace {

// Set by loadWindowModule before it hands out kModule; runHost reads it because the module's entry
// takes only the options.
std::wstring gRuntimeLibrary;

Result<> runHost(WindowOptions options) { return win::runWindowHost(std::move(options), gRuntimeLibrary); }

const WindowModule kModule = {kWindowModuleVersion, runHost, win::requestWindowHostShutdown, win::presentWindowHost};

}  // namespace

Result<const WindowModule*> loadWindowModule(const std::string&) {
  // Looked up here as well as inside webView2RuntimeLibrary, whose nullopt cannot tell a missing
  // runtime from an incomplete one; the two cases get different messages.
  auto version = win::installedWebView2Version();
  if (!version) return fail("未找到 Microsoft Edge WebView2 运行时，无法打开窗口");
  auto library = win::webView2RuntimeLibrary();
  if (!library) return fail("WebView2 运行时 " + *version + " 的文件不完整，无法打开窗口");
  gRuntimeLibrary = *library;
  return &kModule;
}

}  // namespace vlm::platform
