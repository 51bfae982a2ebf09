#include "net/stream.hpp"

namespace vlm::core {

asio::awaitable<size_t> TcpStream::read(std::span<uint8_t> buf, std::error_code& ec) {
  ec.clear();
  size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  co_return n;
}

asio::awaitable<void> TcpStream::writeAll(std::span<const uint8_t> buf, std::error_code& ec) {
  ec.clear();
  co_await asio::async_write(socket_, asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
}

void TcpStream::shutdownWrite() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TcpStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace vlm::core
