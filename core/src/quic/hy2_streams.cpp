// TCP requests over the connection's bidirectional streams: the request frame, the server's
// answer, then the bytes both ways with QUIC's flow control.
#include "quic/hy2_connection.hpp"

#include <cstring>

#include <fmt/format.h>

#include "net/deadline.hpp"
#include "tls13/crypto.hpp"

namespace vlm::core::quic {
namespace {

// Carries one TCP request over one bidirectional stream of the shared QUIC connection. openTcp
// gets the connection, opens a stream, queues the request and parses the answer from the stream's
// receive queue before it hands out the Hy2Stream. From then on read drains `in` and gives
// flow-control credit back, while writeAll appends to `out` and waits when too much is
// unacknowledged. The two sides meet in StreamState, whose wakers only signal a change, so each
// waiting loop tests the state again.
class Hy2Stream final : public Stream {
 public:
  Hy2Stream(std::shared_ptr<Connection> c, std::shared_ptr<StreamState> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~Hy2Stream() override { close(); }

  asio::awaitable<size_t> read(std::span<uint8_t> buf, std::error_code& ec) override {
    auto keep = c_;
    auto s = s_;
    for (;;) {
      // Queued bytes come before the end-of-stream and error checks, so data that arrived ahead of
      // a FIN or a failure is still delivered.
      if (s->inBytes > 0 && !buf.empty()) {
        size_t n = 0;
        while (n < buf.size() && !s->in.empty()) {
          auto& front = s->in.front();
          const size_t take = std::min(buf.size() - n, front.size() - s->inHead);
          std::memcpy(buf.data() + n, front.data() + s->inHead, take);
          n += take;
          s->inHead += take;
          if (s->inHead == front.size()) {
            s->in.pop_front();
            s->inHead = 0;
          }
        }
        s->inBytes -= n;
        // Credit goes back only for bytes the reader took, so a slow reader holds the server back.
        keep->consumed(s->id, n);
        co_return n;
      }
      if (s->finReceived) {
        ec = asio::error::eof;
        co_return 0;
      }
      if (!s->error.empty() || closed_) {
        ec = asio::error::connection_reset;
        co_return 0;
      }
      // Nothing suspends between the checks above and this wait, so on the single-threaded loop no
      // wake-up is lost in between.
      co_await s->readWake.wait();
    }
  }

  asio::awaitable<void> writeAll(std::span<const uint8_t> buf, std::error_code& ec) override {
    auto keep = c_;
    auto s = s_;
    if (!s->error.empty() || s->finQueued || closed_) {
      ec = asio::error::broken_pipe;
      co_return;
    }
    if (buf.empty()) co_return;
    // The whole buffer is queued whatever its size; the limit only decides when the call returns.
    // With 3 MiB unacknowledged, a 2 MiB write makes 5 MiB and waits until outBase has advanced by
    // at least 1 MiB.
    s->out.emplace_back(buf.begin(), buf.end());
    s->outQueued += buf.size();
    keep->queueSend(s);
    while (s->outQueued - s->outBase > kStreamSendLimit && s->error.empty() && !closed_) co_await s->writeWake.wait();
    if (!s->error.empty() || closed_) ec = asio::error::connection_reset;
  }

  void shutdownWrite() override {
    if (s_->finQueued || !s_->error.empty() || closed_) return;
    // Makes hasPending() true even with no bytes left, so a bare FIN is still sent; reading goes
    // on.
    s_->finQueued = true;
    c_->queueSend(s_);
  }

  void close() override {
    if (closed_) return;
    // Set before the wake-ups below, so a resumed reader or writer sees it, and the destructor's
    // second call does nothing.
    closed_ = true;
    // A stream that ended both ways is already gone; anything else is reset.
    if (!(s_->finReceived && s_->finWritten)) c_->abandon(s_);
    s_->fail("hysteria2: the stream was closed");
  }

 private:
  std::shared_ptr<Connection> c_;
  std::shared_ptr<StreamState> s_;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<std::unique_ptr<Stream>> QuicHysteria2Client::openTcp(const Destination& dst, std::chrono::milliseconds limit, std::string& error) {
  const auto deadline = Clock::now() + limit;
  auto c = co_await connection(deadline, error);
  if (!c) co_return nullptr;
  auto s = co_await c->openStream(deadline, error);
  if (!s) co_return nullptr;
  // Created before the answer is known, so that every early return below resets the stream through
  // the destructor.
  auto stream = std::make_unique<Hy2Stream>(c, s);
  auto request = encodeTcpRequest(dst.str(), randomPaddingLength(kTcpRequestPadding));
  s->out.emplace_back(std::move(request));
  s->outQueued += s->out.back().size();
  c->queueSend(s);

  // The server dials before it answers: its answer tells whether the destination is reached.
  auto ex = co_await asio::this_coro::executor;
  Deadline d(ex, deadline - Clock::now(), [s] { s->readWake.wake(); });
  std::vector<uint8_t> head;
  for (;;) {
    head.clear();
    size_t skip = s->inHead;
    for (const auto& chunk : s->in) {
      head.insert(head.end(), chunk.begin() + static_cast<std::ptrdiff_t>(skip), chunk.end());
      skip = 0;
      if (head.size() > 1 + 8 + kMaxMessageLength + 8 + kMaxPaddingLength) break;
    }
    auto r = parseTcpResponse(head);
    if (r.state == TcpResponse::State::Bad) {
      error = "hysteria2: malformed response from the server";
      co_return nullptr;
    }
    if (r.state == TcpResponse::State::Done) {
      if (!r.ok) {
        error = r.message.empty() ? "hysteria2: the server refused the request" : fmt::format("hysteria2: {}", r.message);
        co_return nullptr;
      }
      // Drop the response from what the reader will see.
      size_t left = r.consumed;
      // Bytes after the response stay queued for read. With chunks of 6 and 20 bytes and a 10-byte
      // response, the first chunk is popped, inHead becomes 4 and inBytes falls from 26 to 16.
      while (left > 0) {
        auto& front = s->in.front();
        const size_t take = std::min(left, front.size() - s->inHead);
        s->inHead += take;
        left -= take;
        if (s->inHead == front.size()) {
          s->in.pop_front();
          s->inHead = 0;
        }
      }
      s->inBytes -= r.consumed;
      c->consumed(s->id, r.consumed);
      co_return stream;
    }
    // Tested after parsing, as are the error and the deadline, so an answer that came together
    // with the FIN still counts.
    if (s->finReceived) {
      error = "hysteria2: the server closed the stream before answering";
      co_return nullptr;
    }
    if (!s->error.empty()) {
      error = s->error;
      co_return nullptr;
    }
    if (d.expired()) {
      error = "hysteria2: the server did not answer in time";
      co_return nullptr;
    }
    co_await s->readWake.wait();
  }
}

}  // namespace vlm::core::quic
