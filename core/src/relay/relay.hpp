// Moves bytes both ways between the client and the outbound until both directions end. An
// end of stream in one direction half-closes the other side and leaves the opposite direction
// running for a short while; an error ends both. Between two plain TCP sockets the bytes go
// through splice() and never enter user space; otherwise through large buffers.
#pragma once

#include <chrono>
#include <string>
#include <system_error>

#include "net/stream.hpp"

namespace vlm::core {

struct RelayOptions {
  std::chrono::milliseconds idle{std::chrono::minutes(5)};
  std::chrono::milliseconds afterHalfClose{std::chrono::seconds(10)};
  size_t bufferBytes = 64 * 1024;
};

struct RelayResult {
  uint64_t up = 0;    // client to outbound
  uint64_t down = 0;  // outbound to client
  std::error_code upError;    // besides a plain end of stream
  std::error_code downError;
  bool idleTimeout = false;
  bool downEndedFirst = false;  // the outbound finished (or failed) before the client did
};

asio::awaitable<RelayResult> relay(Stream& client, Stream& outbound, const RelayOptions& options);

}  // namespace vlm::core
