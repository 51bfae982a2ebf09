// Windows tells a console program of Ctrl+C, the console closing, sign-out and shutdown through
// a control handler, and a GUI program of sign-out, restart and shutdown only through
// WM_QUERYENDSESSION and WM_ENDSESSION to its top-level windows. Serve mode has no window, so a
// hidden top-level window of its own hears them (a message-only window would not). For each,
// the shutdown path is started and waited for: once the handler or WM_ENDSESSION returns,
// Windows may end the process at any moment.
#include "platform/ending_signals.hpp"

#include <windows.h>

#include <mutex>
#include <thread>

namespace vlm::platform {
namespace {

// How long a session end is held for the restore. Past it Windows shows the reason below and
// lets the user end the program anyway; a stop that long has failed in any case.
constexpr DWORD kEndingLimitMs = 20000;
// A console's close is not held past about five seconds by Windows itself.
constexpr DWORD kConsoleLimitMs = 4500;
constexpr wchar_t kEndingReason[] = L"Velmora 正在断开连接并恢复系统代理设置";
constexpr wchar_t kWindowClass[] = L"VelmoraNewServiceSessionEnd";

std::mutex gMu;
std::function<void()> gOnEnd;
HANDLE gFinished = nullptr;  // manual-reset: set once the shutdown path has finished

// Starts the shutdown path and waits up to `limitMs` for it to finish.
void endAndWait(DWORD limitMs) {
  std::function<void()> onEnd;
  {
    std::lock_guard lock(gMu);
    onEnd = gOnEnd;
  }
  if (!onEnd) return;
  onEnd();
  WaitForSingleObject(gFinished, limitMs);
}

BOOL WINAPI onControl(DWORD type) {
  bool held = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  {
    std::lock_guard lock(gMu);
    if (!gOnEnd) return FALSE;
  }
  if (held) {
    endAndWait(kConsoleLimitMs);
  } else {
    std::function<void()> onEnd;
    {
      std::lock_guard lock(gMu);
      onEnd = gOnEnd;
    }
    onEnd();
  }
  return TRUE;
}

LRESULT CALLBACK sessionProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      // Agree, and say what the wait is for should it be noticed.
      ShutdownBlockReasonCreate(hwnd, kEndingReason);
      return TRUE;
    case WM_ENDSESSION:
      if (wp) endAndWait(kEndingLimitMs);
      ShutdownBlockReasonDestroy(hwnd);
      return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void sessionWindowThread() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = sessionProc;
  wc.hInstance = instance;
  wc.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&wc)) return;
  // Top-level and never shown: no taskbar button, but on the list of windows a session end
  // goes through.
  HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Velmora", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance,
                              nullptr);
  if (!hwnd) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

}  // namespace

void holdEndingSignals() {}

void watchEndingSignals(std::function<void()> onEnd) {
  {
    std::lock_guard lock(gMu);
    gOnEnd = std::move(onEnd);
    if (!gFinished) gFinished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  SetConsoleCtrlHandler(onControl, TRUE);
  std::thread(sessionWindowThread).detach();
}

void endingFinished() {
  std::lock_guard lock(gMu);
  if (gFinished) SetEvent(gFinished);
}

}  // namespace vlm::platform
