// Opens a page through the shell's URL handler (rundll32 url.dll,FileProtocolHandler), outside
// the client's job so the browser outlives it. The handler opens files and programs as well as
// pages, so only web addresses are handed to it, and only in a form its own command-line
// reading keeps whole (it takes the rest of the line as it stands).
#include "platform/launcher.hpp"

#include <fmt/format.h>

#include "platform/windows/wide.hpp"

namespace vlm::platform {

Result<> openURL(const std::string& url) {
  if (!(url.starts_with("https://") || url.starts_with("http://"))) return fail("只能打开网页地址：" + url);
  for (unsigned char c : url) {
    if (c <= ' ' || c == '"' || c == 0x7f) return fail("网页地址含有无效字符：" + url);
  }
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fail(win::errorText("GetSystemDirectory"));
  std::wstring app = std::wstring(dir, n) + L"\\rundll32.exe";
  std::wstring cmd = L"rundll32.exe url.dll,FileProtocolHandler " + win::wide(url);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB,
                      nullptr, nullptr, &si, &pi) &&
      !CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return fail(win::errorText(fmt::format("exec: \"{}\"", win::narrow(app))));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace vlm::platform
