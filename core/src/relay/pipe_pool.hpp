// Pipes for splice(), shared by the connections of one event loop (one thread only). A relay
// direction borrows a pipe just while bytes pass through it, so an idle connection holds none
// and only a write cut short keeps one lent. No more than `capacity` pipes are lent at once
// and only a few are kept spare; a direction that finds none moves its bytes through a buffer
// instead, so running short of pipes (or of descriptors to make them) never fails a
// connection.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

namespace vlm::core {

class PipePool {
 public:
  struct Pipe {
    int r = -1;
    int w = -1;
  };

  // No pipe is made whose descriptors would be numbered `fdCeiling` or above: those are left
  // for sockets. Each new pipe is asked to hold `pipeBytes`; 0, or a size the kernel refuses,
  // keeps its default of 64 KiB.
  explicit PipePool(size_t capacity, int fdCeiling = std::numeric_limits<int>::max(), int pipeBytes = 0)
      : capacity_(capacity), fdCeiling_(fdCeiling), pipeBytes_(pipeBytes) {}
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // An empty pipe, or nullopt when `capacity` pipes are lent out, when descriptors run low, or
  // when no new one could be made (then `ec` says why, e.g. too many open files).
  std::optional<Pipe> acquire(std::error_code& ec);
  // Takes a pipe back. One that may still hold bytes (the write side failed) is closed, never
  // lent again.
  void release(Pipe p, bool empty);
  // Closes the pipes nobody has borrowed, giving their descriptors back to the process.
  size_t trim();

  size_t capacity() const { return capacity_; }
  size_t lent() const { return lent_; }
  size_t idle() const { return idle_.size(); }

 private:
  size_t capacity_;
  int fdCeiling_;
  int pipeBytes_;
  size_t lent_ = 0;
  std::vector<Pipe> idle_;
};

// How many pipes a process with this many descriptors should lend at most: an eighth of the
// descriptors (two a pipe), and no more than 32 pipes of 1 MiB.
size_t pipeBudget(size_t openFileLimit);

}  // namespace vlm::core
