// Hysteria 2 inside the QUIC module, shared by its files only (not a public header): the one
// QUIC connection an outbound keeps (set-up, authentication, its loops), the state of its
// streams and UDP sessions, and the client that hands them out. hy2_connection.cpp holds the
// connection, hy2_streams.cpp the TCP streams, hy2_udp.cpp the UDP sessions, hysteria2.cpp
// the client. Single-threaded: everything runs on the service's loop.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/hysteria2.hpp"
#include "quic/salamander.hpp"
#include "quic/wire.hpp"

namespace vlm::core::quic {


using Clock = std::chrono::steady_clock;

inline ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Windows as the reference clients use them: a busy stream is not held back by the server
// waiting for our acknowledgement of a small window.
inline constexpr uint64_t kStreamWindow = 8 << 20;
inline constexpr uint64_t kConnectionWindow = 20 << 20;
// Bytes a stream may have queued but not yet acknowledged before writeAll waits.
inline constexpr uint64_t kStreamSendLimit = 4 << 20;
inline constexpr size_t kMaxQueuedDatagrams = 1024;   // outgoing, for all flows
// Per flow, until read: counted in bytes, since one reassembled packet may be 64 KiB.
inline constexpr size_t kMaxReceivedBytes = 1 << 20;
inline constexpr size_t kMaxUdpPacket = 1452;
// How long the server's port may be reported closed, with nothing from the server meanwhile,
// before the connection is given up (QUIC's own probes keep asking in between).
inline constexpr std::chrono::seconds kRefusedFor{2};
inline constexpr size_t kReadBatch = 64;
inline constexpr size_t kSlot = 2048;  // one received datagram; the server is told the limit below
inline constexpr size_t kReceiveChunk = 64 << 10;
inline constexpr int kSocketBuffer = 4 << 20;
inline constexpr uint64_t kDatagramCeiling = 1200;  // one message, so it fits in one QUIC packet
inline constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:"
    "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";

// A place for coroutines to wait until something changes; wake() releases every waiter.
class Waker {
 public:
  explicit Waker(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  asio::awaitable<void> wait() {
    std::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void wake() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// The reason a connection close gives, in the log's words.
std::string describeClose(const ngtcp2_connection_close_error& e);

// One TCP request's stream as both sides of the QUIC callbacks see it.
struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex) : readWake(ex), writeWake(ex) {}
  int64_t id = -1;
  // received, not yet read
  std::deque<std::vector<uint8_t>> in;
  size_t inHead = 0;  // read offset into in.front()
  size_t inBytes = 0;
  bool finReceived = false;
  // queued for sending; chunks stay put until acknowledged, since ngtcp2 keeps pointers
  std::deque<std::vector<uint8_t>> out;
  uint64_t outBase = 0;     // stream offset of out.front()[0]
  uint64_t outQueued = 0;   // end of everything queued
  uint64_t outWritten = 0;  // end of what ngtcp2 took
  bool finQueued = false;
  bool finWritten = false;
  bool blocked = false;
  bool queued = false;  // in the connection's send queue
  std::string error;    // set once the stream can carry nothing more
  Waker readWake;
  Waker writeWake;

  bool hasPending() const { return outWritten < outQueued || (finQueued && !finWritten); }
  void fail(const std::string& why) {
    if (error.empty()) error = why;
    readWake.wake();
    writeWake.wake();
  }
};

struct UdpSession {
  explicit UdpSession(const asio::any_io_executor& ex) : wake(ex) {}
  uint32_t id = 0;
  std::deque<std::vector<uint8_t>> received;
  Reassembler reassembly;
  size_t receivedBytes = 0;  // in `received`
  std::string error;
  Waker wake;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State { Connecting, Ready, Dead };

  Connection(const asio::any_io_executor& ex, const Hysteria2Options& o)
      : readyWake(ex), streamsWake(ex), ex_(ex), o_(o), socket_(ex), timer_(ex, Clock::time_point::max()) {
    if (!o.obfsPassword.empty()) obfs_.emplace(o.obfsPassword);
  }
  ~Connection() {
    if (h3_) nghttp3_conn_del(h3_);
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  State state = State::Connecting;
  std::string error;
  Waker readyWake;    // on Ready or Dead
  Waker streamsWake;  // when more streams may be opened
  bool udpAllowed = false;

  asio::awaitable<void> run(std::chrono::milliseconds limit);
  void fail(const std::string& why);

  // A new bidirectional stream, waiting while the server allows no more.
  asio::awaitable<std::shared_ptr<StreamState>> openStream(Clock::time_point deadline, std::string& error);
  void queueSend(const std::shared_ptr<StreamState>& s) {
    if (!s->queued) {
      s->queued = true;
      sendQueue_.push_back(s);
    }
    flush();
  }
  // The reader took `n` bytes: the server may send that much more.
  void consumed(int64_t id, size_t n) {
    if (state == State::Dead || n == 0) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    flushSoon();
  }
  // One flush for everything this turn of the loop gave back, not one per read.
  void flushSoon() {
    if (flushPosted_) return;
    flushPosted_ = true;
    asio::post(ex_, [keep = shared_from_this()] {
      keep->flushPosted_ = false;
      keep->flush();
    });
  }
  // Resets both directions of a stream the reader gave up on.
  void abandon(const std::shared_ptr<StreamState>& s) {
    if (state == State::Dead) return;
    if (streams_.count(s->id)) {
      ngtcp2_conn_shutdown_stream(conn_, s->id, 0);
      flush();
    }
  }

  std::shared_ptr<UdpSession> openSession() {
    auto s = std::make_shared<UdpSession>(ex_);
    s->id = ++lastSession_;
    sessions_[s->id] = s;
    return s;
  }
  void closeSession(uint32_t id) { sessions_.erase(id); }
  size_t maxUdpMessage() const {
    const auto* p = ngtcp2_conn_get_remote_transport_params(conn_);
    // The frame's type and length take up to 9 bytes of what the server allows.
    const uint64_t frame = p && p->max_datagram_frame_size > 9 ? p->max_datagram_frame_size - 9 : 0;
    return static_cast<size_t>(std::min(frame, kDatagramCeiling));
  }
  void sendDatagram(std::vector<uint8_t> d) {
    if (state == State::Dead) return;
    if (datagrams_.size() >= kMaxQueuedDatagrams) datagrams_.pop_front();  // UDP may drop; the oldest matters least
    datagrams_.push_back(std::move(d));
    flush();
  }

 private:
  static Connection* self(void* user) { return static_cast<Connection*>(user); }
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn_; }

  std::optional<std::string> setup(const asio::ip::udp::endpoint& remote, std::chrono::milliseconds limit);
  asio::awaitable<void> readLoop();
  asio::awaitable<void> timerLoop();
  void flush();
  bool sendPacket(const uint8_t* data, size_t len);
  void armTimer();
  // A stream that was out of credit may send again; the caller flushes.
  void resume(const std::shared_ptr<StreamState>& s) {
    s->blocked = false;
    if (s->hasPending() && !s->queued) {
      s->queued = true;
      sendQueue_.push_back(s);
    }
  }
  void failLater(std::string why) {
    if (pendingFailure_.empty()) pendingFailure_ = std::move(why);
  }
  std::string readError(int rv);

  // callbacks
  int onHandshakeCompleted();
  int onStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int onAcked(int64_t id, uint64_t offset, uint64_t len);
  int onStreamClose(int64_t id, uint64_t appError);
  void onDatagram(const uint8_t* data, size_t len);
  static int verifyCertificate(gnutls_session_t session);
  bool isHttp3Stream(int64_t id) const {
    return h3_ && (id == authStream_ || id == controlStream_ || id == qpackEncStream_ || id == qpackDecStream_ ||
                   !ngtcp2_conn_is_local_stream(conn_, id));
  }

  asio::any_io_executor ex_;
  Hysteria2Options o_;
  std::optional<Salamander> obfs_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  ngtcp2_tstamp armedExpiry_ = 0;
  sockaddr_storage localAddr_{}, remoteAddr_{};
  ngtcp2_path path_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref connRef_{};
  std::string tlsError_;
  std::string pendingFailure_;
  // When the server's port was first reported closed (ICMP) since its last packet. One report
  // proves nothing — anyone on the path can forge it — so only refusals that go on for
  // kRefusedFor without a packet from the server end the connection.
  std::optional<Clock::time_point> refusedSince_;
  bool refusedTooLong();
  std::vector<uint8_t> obfsBuf_;
  std::vector<uint8_t> blockedPacket_;  // built but not yet taken by the socket
  bool sendBlocked_ = false;
  bool flushPosted_ = false;

  nghttp3_conn* h3_ = nullptr;
  int64_t authStream_ = -1, controlStream_ = -1, qpackEncStream_ = -1, qpackDecStream_ = -1;
  int authStatus_ = 0;
  std::string authUdp_;  // the server's Hysteria-UDP answer

  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> sendQueue_;
  std::map<uint32_t, std::shared_ptr<UdpSession>> sessions_;
  std::deque<std::vector<uint8_t>> datagrams_;
  uint32_t lastSession_ = 0;
};

class QuicHysteria2Client final : public Hysteria2Client {
 public:
  explicit QuicHysteria2Client(Hysteria2Options o) : options_(std::move(o)) {}
  ~QuicHysteria2Client() override;
  asio::awaitable<std::unique_ptr<Stream>> openTcp(const Destination& dst, std::chrono::milliseconds limit, std::string& error) override;
  asio::awaitable<std::unique_ptr<PacketConn>> openUdp(const Destination& dst, std::chrono::milliseconds limit, std::string& error) override;

 private:
  asio::awaitable<std::shared_ptr<Connection>> connection(Clock::time_point deadline, std::string& error);
  Hysteria2Options options_;
  std::shared_ptr<Connection> current_;
};

}  // namespace vlm::core::quic
