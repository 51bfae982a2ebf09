/*
 * Each conversion asks Windows for the length, then fills a string of that size; the error and
 * path helpers go through the same two functions, so a failed conversion reaches them as an empty
 * string.
 */
#include "platform/windows/wide.hpp"

#include <fmt/format.h>

namespace vlm::platform::win {

std::wstring wide(std::string_view utf8) {
  // The API fails on a zero length, so empty text returns early.
  if (utf8.empty()) return {};
  // With an explicit length, n counts no terminator: the two bytes of "é" give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string errorText(std::string_view what, DWORD code) {
  wchar_t* buf = nullptr;
  // No arguments are passed, so inserts such as %1 must stay as text.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string message = n && buf ? narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) LocalFree(buf);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                              message.back() == '.')) {
    message.pop_back();
  }
  // Also covers codes the system has no message for.
  if (message.empty()) message = fmt::format("error {}", code);
  return fmt::format("{}: {}", what, message);
}

std::wstring nativePath(std::string_view path) {
  std::wstring w = wide(path);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

std::string portablePath(std::wstring_view path) {
  std::string s = narrow(path);
  // Bytes of a multi-byte UTF-8 character are all 0x80 or above, so none matches '\'.
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

}  // namespace vlm::platform::win
