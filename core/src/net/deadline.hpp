// Time limits for outside waits. A Deadline runs a callback (usually closing or cancelling the
// socket being waited on) when its time runs out while it is alive; expired() then tells a
// time-out apart from other failures. Destroying it disarms it, even if the timer has already
// fired and its handler is queued. An IdleGuard does the same for a connection that stops
// moving bytes.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

namespace vlm::core {

class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration d, std::function<void()> onExpire)
      : timer_(ex, d), state_(std::make_shared<State>()) {
    state_->onExpire = std::move(onExpire);
    timer_.async_wait([s = state_](const std::error_code& ec) {
      if (ec || !s->armed) return;
      s->expired = true;
      s->onExpire();
    });
  }
  ~Deadline() {
    state_->armed = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true;
    bool expired = false;
    std::function<void()> onExpire;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// A clock that moves only when told, so tests of time limits run without waiting. Timers on
// it re-check the clock every millisecond of real time (see the wait_traits below).
struct ManualClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept { return current; }
  static void advance(duration d) { current += d; }
  static inline time_point current{};
};

// Closes a connection that has moved no bytes for `idle`. touch() is cheap enough for every
// read and write; the timer only wakes once per idle period. Clock is steady_clock except in
// tests.
template <class Clock>
class BasicIdleGuard {
 public:
  using duration = typename Clock::duration;
  BasicIdleGuard(const asio::any_io_executor& ex, duration idle, std::function<void()> onIdle)
      : timer_(ex), state_(std::make_shared<State>()) {
    state_->idle = idle;
    state_->last = Clock::now();
    state_->onIdle = std::move(onIdle);
    arm(timer_, state_);
  }
  ~BasicIdleGuard() {
    state_->armed = false;
    timer_.cancel();
  }
  BasicIdleGuard(const BasicIdleGuard&) = delete;
  BasicIdleGuard& operator=(const BasicIdleGuard&) = delete;
  void touch() { state_->last = Clock::now(); }
  // Once one direction has ended: from now on the connection may stay idle for at most
  // `grace` (or the idle limit, if shorter). The end itself counts as activity, so the grace
  // runs from this moment, however long the connection was quiet before.
  void shorten(duration grace) {
    state_->last = Clock::now();
    if (grace < state_->idle) state_->idle = grace;
    timer_.expires_at(state_->last + state_->idle);  // re-arms through the aborted wait
  }
  bool fired() const { return state_->fired; }

 private:
  using Timer = asio::basic_waitable_timer<Clock>;
  struct State {
    bool armed = true;
    bool fired = false;
    duration idle{};
    typename Clock::time_point last;
    std::function<void()> onIdle;
  };
  static void arm(Timer& t, const std::shared_ptr<State>& s) {
    t.expires_at(s->last + s->idle);
    t.async_wait([&t, s](const std::error_code&) {
      if (!s->armed) return;
      if (Clock::now() >= s->last + s->idle) {
        s->fired = true;
        s->onIdle();
        return;
      }
      arm(t, s);
    });
  }
  Timer timer_;
  std::shared_ptr<State> state_;
};

using IdleGuard = BasicIdleGuard<std::chrono::steady_clock>;

}  // namespace vlm::core

// The reactor sleeps at most a millisecond for a ManualClock timer, then looks at the clock again.
template <>
struct asio::wait_traits<vlm::core::ManualClock> {
  using Clock = vlm::core::ManualClock;
  static Clock::duration to_wait_duration(const Clock::duration& d) { return std::min<Clock::duration>(d, std::chrono::milliseconds(1)); }
  static Clock::duration to_wait_duration(const Clock::time_point& t) {
    return std::clamp<Clock::duration>(t - Clock::now(), Clock::duration::zero(), std::chrono::milliseconds(1));
  }
};
