// A byte stream the relay and the outbounds share: plain TCP, TLS over TCP, or VLESS over
// either. Reads return 0 with asio::error::eof at the end. Nothing here throws; errors come
// back through the error_code. A stream belongs to one connection and one thread.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

namespace vlm::core {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<size_t> read(std::span<uint8_t> buf, std::error_code& ec) = 0;
  virtual asio::awaitable<void> writeAll(std::span<const uint8_t> buf, std::error_code& ec) = 0;
  // Tells the peer no more bytes follow, keeping the other direction open where possible.
  virtual void shutdownWrite() = 0;
  // Ends the stream at once; pending operations finish with an error.
  virtual void close() = 0;
  // Ends the stream as a failure the peer can see — a TCP reset, a QUIC stream reset — so a
  // transfer cut short never looks finished to the application at the other end.
  virtual void abort() { close(); }
  // The socket itself when bytes pass it unchanged (so the relay can splice), else null.
  virtual asio::ip::tcp::socket* rawSocket() { return nullptr; }
};

// Sends all of `buf` on a connected socket: straight to the kernel while it takes bytes,
// waiting for room only when it takes none. asio's own write would hand the kernel at most
// 64 KiB per call and pass through the event loop after each call.
asio::awaitable<void> sendAll(asio::ip::tcp::socket& socket, std::span<const uint8_t> buf, std::error_code& ec);

// Closes with a reset (RST) instead of an orderly end (FIN).
void resetSocket(asio::ip::tcp::socket& socket);

class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
  asio::awaitable<size_t> read(std::span<uint8_t> buf, std::error_code& ec) override;
  asio::awaitable<void> writeAll(std::span<const uint8_t> buf, std::error_code& ec) override;
  void shutdownWrite() override;
  void close() override;
  void abort() override { resetSocket(socket_); }
  asio::ip::tcp::socket* rawSocket() override { return &socket_; }
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace vlm::core
