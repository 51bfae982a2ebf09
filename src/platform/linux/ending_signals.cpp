#include "platform/ending_signals.hpp"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace vlm::platform {
namespace {

pthread_t gSignalWatcher;

sigset_t endingSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// A library thread started before main (WebKit has one) never got the blocked mask; a signal
// the kernel hands to it is passed on to the watcher instead of ending the process.
void forwardToWatcher(int sig) { pthread_kill(gSignalWatcher, sig); }

}  // namespace

void holdEndingSignals() {
  sigset_t set = endingSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void watchEndingSignals(std::function<void()> onEnd) {
  sigset_t set = endingSet();
  std::thread watcher([set, onEnd = std::move(onEnd)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) onEnd();
    }
  });
  gSignalWatcher = watcher.native_handle();
  watcher.detach();
  struct sigaction sa {};
  sa.sa_handler = forwardToWatcher;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// A signal's sender does not wait for the shutdown path.
void endingFinished() {}

}  // namespace vlm::platform
