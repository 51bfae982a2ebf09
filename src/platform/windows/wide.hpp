// What every Windows implementation here shares: UTF-8 <-> UTF-16 at the API boundary (the
// program's texts are UTF-8, Windows' wide calls take UTF-16), error texts from error codes,
// and an owned handle.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace vlm::platform::win {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// "<what>: <the system's message for code>" (the message in the system's language).
std::string errorText(std::string_view what, DWORD code = GetLastError());

// A path as Windows prints it ('\'), from ours ('/' as well as '\').
std::wstring nativePath(std::string_view path);
// Ours: '\' turned into '/'.
std::string portablePath(std::wstring_view path);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace vlm::platform::win
