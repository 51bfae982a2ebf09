#include "relay/pipe_pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vlm::core {
namespace {

void closePipe(const PipePool::Pipe& p) {
  ::close(p.r);
  ::close(p.w);
}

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
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ec = std::error_code(errno, std::system_category());
    return std::nullopt;
  }
  // Descriptors are numbered lowest free first: a high number means few are left.
  if (std::max(fds[0], fds[1]) >= fdCeiling_) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  // A size the kernel refuses leaves the default, which works just as well.
  if (pipeBytes_ > 0) ::fcntl(fds[1], F_SETPIPE_SZ, pipeBytes_);
  ++lent_;
  return Pipe{fds[0], fds[1]};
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

size_t pipeBudget(size_t openFileLimit) { return std::min<size_t>(openFileLimit / 16, 32); }

}  // namespace vlm::core
