// The hysteria2 outbound's client: one QUIC connection at a time, made on first use and again
// once it has died, shared by every stream and UDP session.
#include "quic/hy2_connection.hpp"

#include "net/deadline.hpp"

namespace vlm::core::quic {

QuicHysteria2Client::~QuicHysteria2Client() {
  if (current_) current_->fail("hysteria2: the outbound was closed");
}

asio::awaitable<std::shared_ptr<Connection>> QuicHysteria2Client::connection(Clock::time_point deadline, std::string& error) {
  auto ex = co_await asio::this_coro::executor;
  if (!current_ || current_->state == Connection::State::Dead) {
    current_ = std::make_shared<Connection>(ex, options_);
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    asio::co_spawn(ex, [c = current_, limit]() { return c->run(limit); }, asio::detached);
  }
  auto c = current_;
  Deadline limit(ex, deadline - Clock::now(), [c] { c->readyWake.wake(); });
  while (c->state == Connection::State::Connecting && !limit.expired()) co_await c->readyWake.wait();
  if (c->state == Connection::State::Ready) co_return c;
  if (c->state == Connection::State::Connecting) c->fail("hysteria2: connection timed out");
  error = c->error;
  co_return nullptr;
}

}  // namespace vlm::core::quic

extern "C" vlm::core::quic::Hysteria2Client* vlm_quic_make_hysteria2(vlm::core::quic::Hysteria2Options* o) {
  return new vlm::core::quic::QuicHysteria2Client(std::move(*o));
}
