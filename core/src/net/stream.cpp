/*
 * Moves bytes over a TCP socket, sending through a loop that waits only when the kernel has no
 * room, and ends it either in order or with a reset.
 */
#include "net/stream.hpp"

#include "platform/platform.hpp"

namespace vlm::core {

asio::awaitable<void> sendAll(asio::ip::tcp::socket& socket, std::span<const uint8_t> buf, std::error_code& ec) {
  ec.clear();
  size_t done = 0;
  while (done < buf.size()) {
    auto n = platform::sendNow(socket, buf.subspan(done));
    if (n) {
      // The kernel may take only part: if it takes 60000 of 100000 bytes, the next call starts at
      // offset 60000 with 40000 left.
      done += *n;
      continue;
    }
    if (n.error() != asio::error::would_block) {
      ec = n.error();
      co_return;
    }
    // Waiting here gives the thread back to the event loop; a failed wait leaves its error in `ec`
    // for the caller.
    co_await socket.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<size_t> TcpStream::read(std::span<uint8_t> buf, std::error_code& ec) {
  ec.clear();
  size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::redirect_error(asio::use_awaitable, ec));
  co_return n;
}

asio::awaitable<void> TcpStream::writeAll(std::span<const uint8_t> buf, std::error_code& ec) {
  co_await sendAll(socket_, buf, ec);
}

void TcpStream::shutdownWrite() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void resetSocket(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  // Linger with a zero timeout makes close() drop unsent data and send RST, so it must be set
  // first.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

void TcpStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace vlm::core
