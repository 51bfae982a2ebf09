// Child processes that never outlive the client: started hidden (no terminal input, own
// process group) from one long-lived launcher thread, bound to the client's life, killed
// through a pidfd so a reused pid is never hit, and reaped by whoever waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace vlm::platform {

struct LaunchSpec {
  std::string path;
  std::vector<std::string> args;  // after the program name
  std::string outputFile;         // both output streams go here when set (created 0600, truncated)
};

class Child {
 public:
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // Kills the process; succeeds when it had already ended.
  virtual Result<> kill() = 0;
  // Waits for the end; the exit code, or -1 when it ended by a signal or is unknown.
  virtual int wait();
  // Waits at most `limit`; nullopt when still running.
  virtual std::optional<int> waitFor(std::chrono::milliseconds limit) = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Result<std::shared_ptr<Child>> start(const LaunchSpec& spec) = 0;
  // The kill-on-close binding: succeeds when the child is ours and will die with the client;
  // returns the release operation.
  virtual Result<std::function<void()>> attach(Child& child) = 0;
};

// The real launcher; shared, lives for the whole process.
Launcher& systemLauncher();

// Runs to the end with a time limit (the process is killed when it is reached); the exit code,
// or an error when it could not start or ran out of time.
Result<int> runWithLimit(Launcher& launcher, const LaunchSpec& spec, std::chrono::milliseconds limit);

}  // namespace vlm::platform
