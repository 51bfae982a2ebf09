#include "relay/relay.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <span>
#include <vector>

#include "platform/platform.hpp"

namespace vlm::core {
namespace {

using namespace asio::experimental::awaitable_operators;

bool plainEnd(const std::error_code& ec) { return !ec || ec == asio::error::eof; }

// Splice batches: at most what one pipe holds, at least what a just-writable socket takes.
constexpr size_t kMaxChunk = 1 << 20;
constexpr size_t kMinChunk = 16 * 1024;

// One direction's bookkeeping, and what it can see of the other direction.
struct Side {
  uint64_t& moved;
  std::error_code& error;  // the first failure of this direction, not an end of stream
  bool& done;
  const bool& otherDone;
  bool* endedFirst;  // set when this direction ends before the other
};

// Every way out of a direction comes through here, so the other direction is always told.
template <class Guard>
void finish(Side& s, Stream& from, Stream& to, Guard& idle, const RelayOptions& o) {
  s.done = true;
  if (s.endedFirst && !s.otherDone) *s.endedFirst = true;
  if (!plainEnd(s.error)) {
    // A failure on either side is passed on as one: a reset, never an ordinary end.
    to.abort();
    from.abort();
  } else if (!s.otherDone) {
    to.shutdownWrite();
    idle.shorten(o.afterHalfClose);
  } else {
    to.close();
    from.close();
  }
}

// One read and one write through `buf`; false when the direction has ended. `filled` tells
// whether the read took at least half the buffer (streams of records rarely fill it exactly).
template <class Guard>
asio::awaitable<bool> copyStep(Stream& from, Stream& to, std::span<uint8_t> buf, Guard& idle, Side& s, bool* filled = nullptr) {
  std::error_code ec;
  size_t n = co_await from.read(buf, ec);
  if (filled) *filled = n >= buf.size() / 2;
  if (ec) {
    if (ec != asio::error::eof) s.error = ec;
    co_return false;
  }
  idle.touch();
  co_await to.writeAll(std::span<const uint8_t>(buf.data(), n), ec);
  if (ec) {
    s.error = ec;
    co_return false;
  }
  s.moved += n;
  idle.touch();
  co_return true;
}

template <class Guard>
asio::awaitable<void> copyOneWay(Stream& from, Stream& to, Guard& idle, const RelayOptions& o, Side s) {
  std::vector<uint8_t> buf(std::min(o.firstBufferBytes, o.bufferBytes));
  bool filled = false;
  while (co_await copyStep(from, to, buf, idle, s, &filled)) {
    if (filled && buf.size() < o.bufferBytes) buf.resize(std::min(buf.size() * 2, o.bufferBytes));
  }
  finish(s, from, to, idle, o);
}

// How much to hand a socket in one batch: half the room its send buffer has left, measured as
// the kernel measures it when deciding whether a write must wait; none when that is under
// kMinChunk. Moving no more than that keeps bytes a slow reader has not taken in the sending
// socket, where TCP accounts for them and holds the sender back, and not in a pipe or buffer
// of ours; the half leaves room for the kernel's own overhead, so the write is not cut short.
size_t batchFor(platform::Socket fd) {
  const auto room = platform::sendRoom(fd);
  if (!room) return kMaxChunk;
  const size_t half = room->buffer > room->queued ? (room->buffer - room->queued) / 2 : 0;
  return half < kMinChunk ? 0 : std::min(half, kMaxChunk);
}

// Socket to pipe to socket, in batches the receiving socket has room for. A pipe is borrowed
// for each batch and given back once the batch is written, so a pipe stays lent only while a
// write is cut short (rare); with none to borrow, the batch goes through a buffer.
template <class Guard>
asio::awaitable<void> spliceOneWay(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, Stream& fromStream,
                                   Stream& toStream, Guard& idle, const RelayOptions& o, Side s) {
  std::error_code ec;
  from.non_blocking(true, ec);
  to.non_blocking(true, ec);
  for (;;) {
    size_t want = batchFor(to.native_handle());
    if (want == 0) {
      co_await to.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        s.error = ec;
        break;
      }
      // Writable now: a third of the buffer or more is free.
      want = std::max(batchFor(to.native_handle()), kMinChunk);
    }
    std::error_code pipeError;
    auto pipe = o.pipes->acquire(pipeError);
    if (!pipe) {
      // Wait for bytes before taking memory for them; a pipe may be free by then.
      co_await from.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        s.error = ec;
        break;
      }
      pipe = o.pipes->acquire(pipeError);
      if (!pipe) {
        // Made for this batch only, so a quiet connection keeps no buffer.
        std::vector<uint8_t> batch(std::min(want, o.bufferBytes));
        if (!co_await copyStep(fromStream, toStream, batch, idle, s)) break;
        continue;
      }
    }
    const auto in = platform::splice(static_cast<int>(from.native_handle()), pipe->w, want);
    if (!in || *in == 0) {
      const std::error_code spliceError = in ? std::error_code() : in.error();
      o.pipes->release(*pipe, true);
      if (in) break;  // end of stream
      if (spliceError == std::errc::interrupted) continue;
      if (spliceError == std::errc::resource_unavailable_try_again) {
        co_await from.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          s.error = ec;
          break;
        }
        continue;
      }
      s.error = spliceError;
      break;
    }
    idle.touch();
    size_t left = *in;
    while (left > 0) {
      const auto m = platform::splice(pipe->r, static_cast<int>(to.native_handle()), left);
      if (!m) {
        const std::error_code e = m.error();
        if (e == std::errc::interrupted) continue;
        if (e == std::errc::resource_unavailable_try_again) {
          co_await to.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          continue;
        }
        ec = e;
        break;
      }
      left -= *m;
      s.moved += static_cast<uint64_t>(*m);
      idle.touch();
    }
    o.pipes->release(*pipe, left == 0);
    if (ec) {
      s.error = ec;
      break;
    }
  }
  finish(s, fromStream, toStream, idle, o);
}

}  // namespace

template <class Clock>
asio::awaitable<RelayResult> relay(Stream& client, Stream& outbound, const RelayOptions& o) {
  auto ex = co_await asio::this_coro::executor;
  RelayResult r;
  BasicIdleGuard<Clock> idle(ex, o.idle, [&] {
    r.idleTimeout = true;
    client.close();
    outbound.close();
  });
  bool upDone = false, downDone = false;
  Side up{r.up, r.upError, upDone, downDone, nullptr};
  Side down{r.down, r.downError, downDone, upDone, &r.downEndedFirst};
  asio::ip::tcp::socket* c = client.rawSocket();
  asio::ip::tcp::socket* s = outbound.rawSocket();
  if (c && s && o.pipes) {
    co_await (spliceOneWay(*c, *s, client, outbound, idle, o, up) && spliceOneWay(*s, *c, outbound, client, idle, o, down));
  } else {
    co_await (copyOneWay(client, outbound, idle, o, up) && copyOneWay(outbound, client, idle, o, down));
  }
  co_return r;
}

template asio::awaitable<RelayResult> relay<std::chrono::steady_clock>(Stream&, Stream&, const RelayOptions&);
template asio::awaitable<RelayResult> relay<ManualClock>(Stream&, Stream&, const RelayOptions&);

}  // namespace vlm::core
