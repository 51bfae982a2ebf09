// Moves bytes both ways between the client and the outbound until both directions end. An
// end of stream in one direction half-closes the other side and leaves the opposite direction
// running while it keeps moving bytes, for at most `afterHalfClose` of quiet from the
// half-close on; an error ends both as aborts (a TCP reset toward the client), so a transfer
// cut upstream is never passed on as a finished one. Between two plain TCP sockets the bytes go through
// splice() with pipes borrowed from `pipes` (never entering user space); otherwise, or when no
// pipe is free, through one buffer per direction, which starts small and doubles (up to
// `bufferBytes`) each time a read fills at least half of it: a bulk transfer moves many TLS records per system
// call while a quiet connection keeps little memory. Memory and descriptors per connection are
// thus bounded: two sockets, at most two borrowed pipes and two buffers.
#pragma once

#include <chrono>
#include <string>
#include <system_error>

#include "net/deadline.hpp"
#include "net/stream.hpp"
#include "relay/pipe_pool.hpp"

namespace vlm::core {

struct RelayOptions {
  std::chrono::milliseconds idle{std::chrono::minutes(5)};
  std::chrono::milliseconds afterHalfClose{std::chrono::seconds(10)};
  size_t bufferBytes = 256 * 1024;  // the most a direction's buffer grows to
  size_t firstBufferBytes = 16 * 1024;
  PipePool* pipes = nullptr;  // none: buffers only
};

struct RelayResult {
  uint64_t up = 0;    // client to outbound
  uint64_t down = 0;  // outbound to client
  std::error_code upError;    // besides a plain end of stream
  std::error_code downError;
  bool idleTimeout = false;
  bool downEndedFirst = false;  // the outbound finished (or failed) before the client did
};

// Clock is steady_clock except in tests.
template <class Clock = std::chrono::steady_clock>
asio::awaitable<RelayResult> relay(Stream& client, Stream& outbound, const RelayOptions& options);

extern template asio::awaitable<RelayResult> relay<std::chrono::steady_clock>(Stream&, Stream&, const RelayOptions&);
extern template asio::awaitable<RelayResult> relay<ManualClock>(Stream&, Stream&, const RelayOptions&);

}  // namespace vlm::core
