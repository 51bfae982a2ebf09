// Pipes for splice(), shared by the connections of one event loop (one thread only). A relay
// direction borrows a pipe just while bytes sit in it, so an idle connection holds none and a
// stalled reader holds at most one pipe of the kernel's default size. No more than `capacity`
// pipes exist at once; a direction that finds none moves its bytes through a buffer instead,
// so running short of pipes (or of descriptors to make them) never fails a connection.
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
  // for sockets. pipeBytes 0 keeps the kernel's default size (64 KiB); others are for comparing.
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

// How many pipes a process with this many descriptors should allow: an eighth of them go to
// pipes (two each), between none and 256 pipes.
size_t pipeBudget(size_t openFileLimit);

}  // namespace vlm::core
