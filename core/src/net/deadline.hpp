// Time limits for outside waits. A Deadline runs a callback (usually closing or cancelling the
// socket being waited on) when its time runs out while it is alive; expired() then tells a
// time-out apart from other failures. Destroying it disarms it, even if the timer has already
// fired and its handler is queued.
#pragma once

#include <asio.hpp>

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

// Closes a connection that has moved no bytes for `idle`. touch() is cheap enough for every
// read and write; the timer only wakes once per idle period.
class IdleGuard {
 public:
  IdleGuard(const asio::any_io_executor& ex, std::chrono::steady_clock::duration idle, std::function<void()> onIdle)
      : timer_(ex), state_(std::make_shared<State>()) {
    state_->idle = idle;
    state_->last = std::chrono::steady_clock::now();
    state_->onIdle = std::move(onIdle);
    arm(timer_, state_);
  }
  ~IdleGuard() {
    state_->armed = false;
    timer_.cancel();
  }
  IdleGuard(const IdleGuard&) = delete;
  IdleGuard& operator=(const IdleGuard&) = delete;
  void touch() { state_->last = std::chrono::steady_clock::now(); }
  // Shortens (never lengthens) the allowed idle time, e.g. once one direction has ended.
  void shorten(std::chrono::steady_clock::duration idle) {
    if (idle < state_->idle) state_->idle = idle;
    timer_.expires_at(state_->last + state_->idle);  // re-arms through the aborted wait
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
    std::chrono::steady_clock::duration idle{};
    std::chrono::steady_clock::time_point last;
    std::function<void()> onIdle;
  };
  static void arm(asio::steady_timer& t, const std::shared_ptr<State>& s) {
    t.expires_at(s->last + s->idle);
    t.async_wait([&t, s](const std::error_code&) {
      if (!s->armed) return;
      if (std::chrono::steady_clock::now() >= s->last + s->idle) {
        s->fired = true;
        s->onIdle();
        return;
      }
      arm(t, s);
    });
  }
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace vlm::core
