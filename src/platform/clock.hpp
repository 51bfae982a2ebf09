// Wall-clock time, injected so tests can pin it.
#pragma once

#include <chrono>

namespace vlm::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system's real-time clock; shared, never destroyed.
Clock& systemClock();

}  // namespace vlm::platform
