#include "relay/relay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "net/deadline.hpp"

namespace vlm::core {
namespace {

using namespace asio::experimental::awaitable_operators;

bool plainEnd(const std::error_code& ec) { return !ec || ec == asio::error::eof; }

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      r = fds[0];
      w = fds[1];
      // A larger pipe moves more per call; refused sizes leave the default, which still works.
      ::fcntl(w, F_SETPIPE_SZ, 1 << 20);
    }
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool ok() const { return r >= 0; }
};

asio::awaitable<void> spliceOneWay(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, Stream& toStream,
                                   Stream& fromStream, IdleGuard& idle, RelayOptions const& o, uint64_t& moved,
                                   std::error_code& error, bool& otherDone, bool& selfDone, bool* endedFirst) {
  Pipe pipe;
  std::error_code ec;
  if (!pipe.ok()) {
    error = std::error_code(errno, std::system_category());
    toStream.close();
    fromStream.close();
    co_return;
  }
  from.non_blocking(true, ec);
  to.non_blocking(true, ec);
  constexpr size_t kChunk = 1 << 20;
  for (;;) {
    ssize_t n = ::splice(from.native_handle(), nullptr, pipe.w, nullptr, kChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) break;  // end of stream
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        co_await from.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          error = ec;
          break;
        }
        continue;
      }
      error = std::error_code(errno, std::system_category());
      break;
    }
    idle.touch();
    ssize_t left = n;
    while (left > 0) {
      ssize_t m = ::splice(pipe.r, nullptr, to.native_handle(), nullptr, static_cast<size_t>(left), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          co_await to.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          continue;
        }
        ec = std::error_code(errno, std::system_category());
        break;
      }
      left -= m;
      moved += static_cast<uint64_t>(m);
      idle.touch();
    }
    if (ec) {
      error = ec;
      break;
    }
  }
  selfDone = true;
  if (endedFirst && !otherDone) *endedFirst = true;
  if (plainEnd(error) && !otherDone) {
    toStream.shutdownWrite();
    idle.shorten(o.afterHalfClose);
  } else {
    toStream.close();
    fromStream.close();
  }
}

asio::awaitable<void> copyOneWay(Stream& from, Stream& to, IdleGuard& idle, RelayOptions const& o, uint64_t& moved,
                                 std::error_code& error, bool& otherDone, bool& selfDone, bool* endedFirst) {
  std::vector<uint8_t> buf(o.bufferBytes);
  std::error_code ec;
  for (;;) {
    size_t n = co_await from.read(buf, ec);
    if (ec) {
      if (ec != asio::error::eof) error = ec;
      break;
    }
    idle.touch();
    co_await to.writeAll(std::span<const uint8_t>(buf.data(), n), ec);
    if (ec) {
      error = ec;
      break;
    }
    moved += n;
    idle.touch();
  }
  selfDone = true;
  if (endedFirst && !otherDone) *endedFirst = true;
  if (plainEnd(error) && !otherDone) {
    to.shutdownWrite();
    idle.shorten(o.afterHalfClose);
  } else {
    to.close();
    from.close();
  }
}

}  // namespace

asio::awaitable<RelayResult> relay(Stream& client, Stream& outbound, const RelayOptions& o) {
  auto ex = co_await asio::this_coro::executor;
  RelayResult r;
  IdleGuard idle(ex, o.idle, [&] {
    r.idleTimeout = true;
    client.close();
    outbound.close();
  });
  bool upDone = false, downDone = false;
  asio::ip::tcp::socket* c = client.rawSocket();
  asio::ip::tcp::socket* s = outbound.rawSocket();
  if (c && s) {
    co_await (spliceOneWay(*c, *s, outbound, client, idle, o, r.up, r.upError, downDone, upDone, nullptr) &&
              spliceOneWay(*s, *c, client, outbound, idle, o, r.down, r.downError, upDone, downDone, &r.downEndedFirst));
  } else {
    co_await (copyOneWay(client, outbound, idle, o, r.up, r.upError, downDone, upDone, nullptr) &&
              copyOneWay(outbound, client, idle, o, r.down, r.downError, upDone, downDone, &r.downEndedFirst));
  }
  co_return r;
}

}  // namespace vlm::core
