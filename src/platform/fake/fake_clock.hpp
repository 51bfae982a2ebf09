// A clock and a random source that tests set by hand.
#pragma once

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace vlm::platform {

// The time is held as a tick count in one atomic, so a test can move the clock while other threads
// read it without a lock.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point t = {}) : t_(t.time_since_epoch().count()) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(t_.load()));
  }
  void set(std::chrono::system_clock::time_point t) { t_ = t.time_since_epoch().count(); }
  void advance(std::chrono::system_clock::duration d) { t_ += d.count(); }

 private:
  std::atomic<std::chrono::system_clock::rep> t_;
};

// Repeats `pattern` forever.
class FakeRandom final : public Random {
 public:
  explicit FakeRandom(std::vector<uint8_t> pattern) : pattern_(std::move(pattern)) {}
  void fill(std::span<uint8_t> out) override {
    // The position carries over between calls: with pattern {1, 2, 3}, a fill of two bytes gives
    // 1, 2 and the next gives 3, 1. An empty pattern gives zeros and skips the modulo by zero.
    for (auto& b : out) b = pattern_.empty() ? 0 : pattern_[next_++ % pattern_.size()];
  }

 private:
  std::vector<uint8_t> pattern_;
  size_t next_ = 0;
};

}  // namespace vlm::platform
