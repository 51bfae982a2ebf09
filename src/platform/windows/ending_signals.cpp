// Windows calls a console control handler on a thread of its own. For closing, log-off and
// shutdown it ends the process as soon as the handler returns, so the handler waits (within
// the few seconds Windows allows) for the shutdown path to finish.
#include "platform/ending_signals.hpp"

#include <windows.h>

#include <mutex>

namespace vlm::platform {
namespace {

std::mutex gMu;
std::function<void()> gOnEnd;

BOOL WINAPI onControl(DWORD type) {
  std::function<void()> onEnd;
  {
    std::lock_guard lock(gMu);
    onEnd = gOnEnd;
  }
  if (!onEnd) return FALSE;
  onEnd();
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // Returning lets Windows end the process at once: the shutdown path gets these seconds to
    // finish and end the process itself.
    Sleep(4000);
  }
  return TRUE;
}

}  // namespace

void holdEndingSignals() {}

void watchEndingSignals(std::function<void()> onEnd) {
  {
    std::lock_guard lock(gMu);
    gOnEnd = std::move(onEnd);
  }
  SetConsoleCtrlHandler(onControl, TRUE);
}

}  // namespace vlm::platform
