// Fewer, larger receives on bulk downloads. Once a receive brings in a bulk amount, the
// socket's SO_RCVLOWAT is raised so the reactor reports it readable only when that much waits;
// each wait in that state starts a short timer that lowers the mark back to one byte (the
// kernel then wakes the waiter at once), so bytes never wait longer than `patience` for a peer
// that has stopped sending. Fewer wake-ups mean fewer receive calls and fewer window-update
// ACKs, whose loopback processing (and the peer's sending it releases) is charged to the
// receiver. The kernel still takes in data at full speed while we wait, since raising the mark
// also makes room for it in the receive buffer. Linux semantics; one reader at a time.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/platform.hpp"

namespace vlm::core {

class RecvBatch {
 public:
  static constexpr size_t kBulkRead = 32 * 1024;    // a receive this large means a bulk transfer
  static constexpr int kLowWater = 256 * 1024;      // how much to wait for meanwhile
  static constexpr std::chrono::microseconds kPatience{1000};

  RecvBatch(const asio::any_io_executor& ex, platform::Socket fd);
  ~RecvBatch();
  RecvBatch(const RecvBatch&) = delete;
  RecvBatch& operator=(const RecvBatch&) = delete;

  // Call with what one read took in.
  void afterRead(size_t n);
  // Whether, in bulk mode, fewer bytes wait in the socket than one batch (or `room`, when
  // that is smaller): reading them now would cost a receive, and a send onward, per few records.
  bool waitFirst(size_t room) const;
  // Call right before waiting for the socket to become readable.
  void beforeWait();
  // The socket is going away: no more setsockopt on its descriptor number.
  void stop();
  bool raised() const { return state_->raised; }

 private:
  struct State {
    platform::Socket fd{};
    bool open = false;  // false once the socket is handed back
    bool raised = false;
    uint64_t generation = 0;
  };
  static void lower(State& s);
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace vlm::core
