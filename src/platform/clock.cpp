/*
 * Implements Clock on std::chrono::system_clock, with one instance built on the first call, also
 * when threads race.
 */
#include "platform/clock.hpp"

namespace vlm::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace vlm::platform
