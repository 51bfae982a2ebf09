#include "net/recv_batch.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace vlm::core {

RecvBatch::RecvBatch(const asio::any_io_executor& ex, int fd) : timer_(ex), state_(std::make_shared<State>()) { state_->fd = fd; }

RecvBatch::~RecvBatch() { stop(); }

void RecvBatch::lower(State& s) {
  if (!s.raised) return;
  s.raised = false;
  if (s.fd < 0) return;
  const int one = 1;
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
}

void RecvBatch::afterRead(size_t n) {
  State& s = *state_;
  ++s.generation;  // a timer started before this read has nothing left to do
  if (n < kBulkRead || s.raised || s.fd < 0) return;
  const int mark = kLowWater;
  // Best effort: a kernel that refuses keeps waking us per packet, which is only slower.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) s.raised = true;
}

bool RecvBatch::waitFirst(size_t room) const {
  const State& s = *state_;
  if (!s.raised || s.fd < 0) return false;
  int waiting = 0;
  if (::ioctl(s.fd, FIONREAD, &waiting) != 0) return false;
  return static_cast<size_t>(waiting) < std::min(room, static_cast<size_t>(kLowWater));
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
  state_->fd = -1;
  ++state_->generation;
  timer_.cancel();
}

}  // namespace vlm::core
