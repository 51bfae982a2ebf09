#include "relay/pipe_pool.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace vlm::core {
namespace {

void closePipe(const PipePool::Pipe& p) { platform::closePipe({p.r, p.w}); }

}  // namespace

PipePool::~PipePool() { trim(); }

std::optional<PipePool::Pipe> PipePool::acquire(std::error_code& ec) {
  ec.clear();
  if (!idle_.empty()) {
    Pipe p = idle_.back();
    idle_.pop_back();
    ++lent_;
    return p;
  }
  if (lent_ >= capacity_) return std::nullopt;
  auto made = platform::makePipe(pipeBytes_);
  if (!made) {
    ec = made.error();
    return std::nullopt;
  }
  // Descriptors are numbered lowest free first: a high number means few are left.
  if (std::max(made->r, made->w) >= fdCeiling_) {
    platform::closePipe(*made);
    return std::nullopt;
  }
  ++lent_;
  return Pipe{made->r, made->w};
}

void PipePool::release(Pipe p, bool empty) {
  --lent_;
  // A few spare pipes save making new ones; more would only hold descriptors (and count
  // against the user's allowance of pipe memory).
  constexpr size_t kKeepIdle = 4;
  if (empty && idle_.size() < kKeepIdle) {
    idle_.push_back(p);
  } else {
    closePipe(p);
  }
}

size_t PipePool::trim() {
  const size_t n = idle_.size();
  for (const auto& p : idle_) closePipe(p);
  idle_.clear();
  return n;
}

size_t pipeBudget(size_t openFileLimit) { return platform::hasSplice() ? std::min<size_t>(openFileLimit / 16, 32) : 0; }

}  // namespace vlm::core
