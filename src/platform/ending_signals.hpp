// Requests from outside to end the program: SIGTERM, SIGINT and SIGHUP on Linux; Ctrl+C, the
// console closing, sign-out, restart and shutdown on Windows (the last three also reach a GUI
// program, through a hidden top-level window). Each is handed to ordinary code on a thread of
// its own, so the shutdown path (disconnect, proxy restore) runs as it does from the window.
#pragma once

#include <functional>

namespace vlm::platform {

// Call first in main, before any thread starts: from here on the requests wait for a watcher
// instead of ending the process, and a write to a closed pipe is an error, not an end.
void holdEndingSignals();

// Runs `onEnd` for each request from now on. Call once.
void watchEndingSignals(std::function<void()> onEnd);

// Says that the shutdown path has finished (core stopped, proxy restored). An ending the
// system will not wait for (sign-out, shutdown) is held until then, within a limit. Safe from
// any thread, any number of times; a no-op where nothing waits.
void endingFinished();

}  // namespace vlm::platform
