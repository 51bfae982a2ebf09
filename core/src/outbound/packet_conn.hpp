// The PacketConn kinds an outbound can give: a connected UDP socket (direct), and VLESS UDP,
// where one stream carries the flow's datagrams each behind a 2-byte big-endian length.
#pragma once

#include <asio.hpp>

#include <memory>
#include <vector>

#include "net/packet.hpp"
#include "net/stream.hpp"

namespace vlm::core {

class UdpPacketConn final : public PacketConn {
 public:
  explicit UdpPacketConn(asio::ip::udp::socket s) : socket_(std::move(s)) {}
  asio::awaitable<void> send(std::span<const uint8_t> datagram, std::error_code& ec) override;
  asio::awaitable<size_t> receive(std::span<uint8_t> buf, std::error_code& ec) override;
  void close() override;

 private:
  asio::ip::udp::socket socket_;
};

class FramedPacketConn final : public PacketConn {
 public:
  // `stream` already carries the request (a VLESS UDP header waiting for the first write).
  explicit FramedPacketConn(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
  asio::awaitable<void> send(std::span<const uint8_t> datagram, std::error_code& ec) override;
  asio::awaitable<size_t> receive(std::span<uint8_t> buf, std::error_code& ec) override;
  void close() override { stream_->close(); }

 private:
  std::unique_ptr<Stream> stream_;
  std::vector<uint8_t> rx_;  // bytes read past the last whole datagram handed out
  std::vector<uint8_t> tx_;
};

}  // namespace vlm::core
