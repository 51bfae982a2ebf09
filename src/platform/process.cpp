// The parts of the process interface that are the same on every system.
#include "platform/process.hpp"

#include <fmt/format.h>

namespace vlm::platform {

int Child::wait() {
  for (;;) {
    if (auto c = waitFor(std::chrono::hours(24))) return *c;
  }
}

Result<int> runWithLimit(Launcher& launcher, const LaunchSpec& spec, std::chrono::milliseconds limit) {
  auto child = launcher.start(spec);
  if (!child) return std::unexpected(child.error());
  if (auto code = (*child)->waitFor(limit)) return *code;
  (void)(*child)->kill();
  (*child)->wait();
  return fail(fmt::format("{} did not finish within {} ms", spec.path, limit.count()));
}

}  // namespace vlm::platform
