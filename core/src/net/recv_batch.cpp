#include "net/recv_batch.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace vlm::core {

RecvBatch::RecvBatch(const asio::any_io_executor& ex, platform::Socket fd) : timer_(ex), state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->open = true;
}

RecvBatch::~RecvBatch() { stop(); }

void RecvBatch::lower(State& s) {
  if (!s.raised) return;
  s.raised = false;
  if (!s.open) return;
  (void)platform::setReceiveLowWater(s.fd, 1);
}

void RecvBatch::afterRead(size_t n) {
  State& s = *state_;
  ++s.generation;  // a timer started before this read has nothing left to do
  if (n < kBulkRead || s.raised || !s.open) return;
  // Best effort: a kernel that refuses keeps waking us per packet, which is only slower.
  if (platform::setReceiveLowWater(s.fd, kLowWater)) s.raised = true;
}

bool RecvBatch::waitFirst(size_t room) const {
  const State& s = *state_;
  if (!s.raised || !s.open) return false;
  const auto waiting = platform::bytesWaiting(s.fd);
  if (!waiting) return false;
  return *waiting < std::min(room, static_cast<size_t>(kLowWater));
}

void RecvBatch::beforeWait() {
  if (!state_->raised) return;
  timer_.expires_after(kPatience);
  timer_.async_wait([s = state_, gen = state_->generation](const std::error_code& ec) {
    if (ec || gen != s->generation) return;
    lower(*s);
  });
}

void RecvBatch::stop() {
  // Lowering first keeps a descriptor handed back to its owner as we found it.
  lower(*state_);
  state_->open = false;
  ++state_->generation;
  timer_.cancel();
}

}  // namespace vlm::core
