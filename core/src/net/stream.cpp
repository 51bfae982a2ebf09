#include "net/stream.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace vlm::core {

asio::awaitable<void> sendAll(asio::ip::tcp::socket& socket, std::span<const uint8_t> buf, std::error_code& ec) {
  ec.clear();
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::send(socket.native_handle(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = std::error_code(errno, std::system_category());
      co_return;
    }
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
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

void TcpStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace vlm::core
