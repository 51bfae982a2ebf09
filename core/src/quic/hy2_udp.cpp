// UDP sessions over the connection's QUIC datagrams: messages split to fit a datagram and put
// back together (at most one packet of 64 KiB in flight per session), each session's received
// bytes bounded.
#include "quic/hy2_connection.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vlm::core::quic {

// Relays UDP packets for one destination per session over the shared connection's QUIC datagrams.
// Incoming messages are matched to a session by id, reassembled and queued in UdpSession, where
// receive picks them up after a wake-up; send splits a packet into messages and queues them on the
// connection. Delivery stays lossy: messages for unknown sessions and packets over the session's
// byte limit are dropped silently.
void Connection::onDatagram(const uint8_t* data, size_t len) {
  auto m = parseUdpMessage({data, len});
  if (!m) return;
  auto it = sessions_.find(m->session);
  if (it == sessions_.end()) return;
  auto& s = *it->second;
  auto whole = s.reassembly.add(*m);
  if (!whole || s.receivedBytes + whole->size() > kMaxReceivedBytes) return;
  s.receivedBytes += whole->size();
  s.received.push_back(std::move(*whole));
  s.wake.wake();
}

namespace {

class Hy2PacketConn final : public PacketConn {
 public:
  Hy2PacketConn(std::shared_ptr<Connection> c, std::shared_ptr<UdpSession> s, std::string address)
      : c_(std::move(c)), s_(std::move(s)), address_(std::move(address)) {}
  ~Hy2PacketConn() override { close(); }

  asio::awaitable<void> send(std::span<const uint8_t> datagram, std::error_code& ec) override {
    if (!s_->error.empty() || closed_) {
      ec = asio::error::connection_reset;
      co_return;
    }
    // One packet number covers all messages of this call; it wraps from 65535 to 0. The size limit
    // follows the server's: 1000 allowed leaves 991 per message, while 65535 is capped at 1200.
    auto messages = encodeUdpMessages(s_->id, ++packet_, address_, datagram, c_->maxUdpMessage());
    if (messages.empty()) {
      ec = asio::error::message_size;
      co_return;
    }
    // Success means queued, not delivered: a full queue drops its oldest message, and a dead
    // connection discards this one.
    for (auto& m : messages) c_->sendDatagram(std::move(m));
  }

  asio::awaitable<size_t> receive(std::span<uint8_t> buf, std::error_code& ec) override {
    auto keep = c_;
    auto s = s_;
    for (;;) {
      if (!s->received.empty()) {
        auto d = std::move(s->received.front());
        s->received.pop_front();
        // The full size is released even if `buf` is shorter: a 1400-byte packet read into 1000
        // bytes loses its last 400.
        s->receivedBytes -= d.size();
        const size_t n = std::min(buf.size(), d.size());
        std::memcpy(buf.data(), d.data(), n);
        co_return n;
      }
      if (!s->error.empty() || closed_) {
        ec = asio::error::connection_reset;
        co_return 0;
      }
      co_await s->wake.wait();
    }
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // Later messages for this id are then dropped in onDatagram; the shared pointer keeps the
    // state alive for a receive still waiting.
    c_->closeSession(s_->id);
    if (s_->error.empty()) s_->error = "closed";
    s_->wake.wake();
  }

 private:
  std::shared_ptr<Connection> c_;
  std::shared_ptr<UdpSession> s_;
  std::string address_;
  uint16_t packet_ = 0;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<std::unique_ptr<PacketConn>> QuicHysteria2Client::openUdp(const Destination& dst, std::chrono::milliseconds limit, std::string& error) {
  auto c = co_await connection(Clock::now() + limit, error);
  if (!c) co_return nullptr;
  // Refuses only this call; the connection stays up for TCP streams.
  if (!c->udpAllowed) {
    error = "hysteria2: the server does not relay UDP";
    co_return nullptr;
  }
  co_return std::make_unique<Hy2PacketConn>(c, c->openSession(), dst.str());
}

}  // namespace vlm::core::quic
