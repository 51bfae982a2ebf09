/*
 * Carries datagrams either directly on a connected UDP socket or as length-prefixed frames inside
 * a byte stream, where the receiver must rebuild the boundaries itself.
 */
#include "outbound/packet_conn.hpp"

#include <cstring>

namespace vlm::core {

asio::awaitable<void> UdpPacketConn::send(std::span<const uint8_t> datagram, std::error_code& ec) {
  co_await socket_.async_send(asio::buffer(datagram.data(), datagram.size()), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<size_t> UdpPacketConn::receive(std::span<uint8_t> buf, std::error_code& ec) {
  const size_t n = co_await socket_.async_receive(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  // A datagram longer than the buffer arrives cut, as the contract says.
  if (ec == asio::error::message_size) ec.clear();
  co_return n;
}

void UdpPacketConn::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<void> FramedPacketConn::send(std::span<const uint8_t> datagram, std::error_code& ec) {
  // The length field has 16 bits, so 65535 is the most it can tell. Refusing before any write
  // keeps the stream's framing in step.
  if (datagram.size() > 0xffff) {
    ec = asio::error::message_size;
    co_return;
  }
  // The buffer is a member and must stay unchanged until writeAll finishes, so sends must not
  // overlap.
  tx_.resize(2 + datagram.size());
  // High byte first: 300 bytes is 0x012C, sent as 0x01 0x2C.
  tx_[0] = static_cast<uint8_t>(datagram.size() >> 8);
  tx_[1] = static_cast<uint8_t>(datagram.size());
  if (!datagram.empty()) std::memcpy(tx_.data() + 2, datagram.data(), datagram.size());
  co_await stream_->writeAll(tx_, ec);
}

asio::awaitable<size_t> FramedPacketConn::receive(std::span<uint8_t> buf, std::error_code& ec) {
  for (;;) {
    if (rx_.size() >= 2) {
      const size_t len = static_cast<size_t>(rx_[0]) << 8 | rx_[1];
      if (rx_.size() >= 2 + len) {
        const size_t n = std::min(len, buf.size());
        if (n) std::memcpy(buf.data(), rx_.data() + 2, n);
        // The whole frame goes even when `buf` took only part of it; leftover payload would
        // otherwise be read as the next length.
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(2 + len));
        co_return n;
      }
    }
    uint8_t chunk[16384];
    const size_t got = co_await stream_->read(chunk, ec);
    if (ec) co_return 0;
    // A read may end inside a frame or bring several, so the bytes are collected and the loop
    // parses again.
    rx_.insert(rx_.end(), chunk, chunk + got);
  }
}

}  // namespace vlm::core
