// One UDP flow through an outbound: datagrams between one local source and one destination,
// as a connected UDP socket has them (VLESS carries UDP this way, and a TUN inbound keeps one
// flow per source and destination pair). A receive returns exactly one datagram, cut to the
// buffer when longer; a send sends one. Nothing throws; errors come through the error_code.
// A flow belongs to one thread.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <span>
#include <system_error>

namespace vlm::core {

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual asio::awaitable<void> send(std::span<const uint8_t> datagram, std::error_code& ec) = 0;
  virtual asio::awaitable<size_t> receive(std::span<uint8_t> buf, std::error_code& ec) = 0;
  // Ends the flow at once; pending operations finish with an error.
  virtual void close() = 0;
};

}  // namespace vlm::core
