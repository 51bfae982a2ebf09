// Interface counters that a test scripts by hand: the next read returns whatever was set
// last, or the failure when one is set.
#pragma once

#include <mutex>
#include <optional>

#include "platform/net_counters.hpp"

namespace vlm::platform {

class FakeNetCounters final : public NetCounterSource {
 public:
  void set(std::vector<InterfaceCounters> rows) {
    std::lock_guard lock(mu_);
    rows_ = std::move(rows);
    failure_.reset();
  }
  void failWith(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = Error(std::move(text));
  }
  Result<std::vector<InterfaceCounters>> read() override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (failure_) return std::unexpected(*failure_);
    return rows_;
  }
  int reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<InterfaceCounters> rows_;
  std::optional<Error> failure_;
  int reads_ = 0;
};

}  // namespace vlm::platform
