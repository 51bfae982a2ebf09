/*
 * Carries one TLS 1.3 client connection over a TCP socket, from handshake to close. A stream
 * starts in connect, which drives the handshake, or in adopt, which is handed finished secrets;
 * both fill keys_ and, if the socket goes non-blocking, batch_. Ciphertext collects in rx_, read
 * opens it record by record, and onControl takes whatever is not application data. A key update
 * seen while reading changes the read key at once but only raises keyUpdateDue_ for the writing
 * side, which writeAll answers before its next data. The first read failure stays in readError_
 * and ends reading for good.
 */
#include "tls13/stream.hpp"

#include <cstring>

#include <fmt/format.h>

#include "net/deadline.hpp"
#include "platform/platform.hpp"

namespace vlm::core::tls13 {
namespace {

// The receive buffer starts with room for one full record (after a partial one) and doubles,
// up to seventeen full records (one bulk batch, RecvBatch::kLowWater, after a partial record), each
// time a receive fills it: bulk downloads then take one system call per batch while quiet
// connections stay small.
constexpr size_t kRecord = kHeaderLen + kMaxCiphertext;
constexpr size_t kRxFirst = 2 * kRecord;
constexpr size_t kRxMost = 17 * kRecord;
static_assert(kRxMost >= RecvBatch::kLowWater + kRecord);
// Post-handshake messages (tickets, key updates) are small; anything larger is refused.
constexpr size_t kMaxPostMessage = 1 << 14;

}  // namespace

// Each pass receives into the free tail of rx_, feeds the unconsumed bytes to the handshake, sends
// what it produced and compacts. Bytes that arrive behind the server's last handshake message stay
// in [rxBegin_, rxEnd_), where the first read() finds them.
asio::awaitable<std::unique_ptr<Tls13Stream>> Tls13Stream::connect(asio::ip::tcp::socket s, HandshakeOptions o,
                                                                   std::chrono::milliseconds limit, std::string& error) {
  std::unique_ptr<Tls13Stream> t(new Tls13Stream(std::move(s)));
  ClientHandshake hs(std::move(o));
  // Expiry closes the socket, which makes the pending read or write fail; failed() therefore asks
  // expired() first, or a time-out would be reported as the close's own error. The callback refers
  // to t, so the deadline is declared after it and destroyed before it.
  Deadline deadline(co_await asio::this_coro::executor, limit, [&t] { t->close(); });
  auto failed = [&](const std::error_code& ec) {
    if (deadline.expired()) return std::string("tls handshake: i/o timeout");
    if (ec == asio::error::eof) return std::string("tls handshake: connection closed by the server");
    return fmt::format("tls handshake: {}", ec.message());
  };
  std::error_code ec;
  const Bytes hello = hs.start();
  co_await asio::async_write(t->socket_, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    error = failed(ec);
    co_return nullptr;
  }
  t->rx_.resize(kRxFirst);
  for (;;) {
    const size_t n = co_await t->socket_.async_read_some(asio::buffer(t->rx_.data() + t->rxEnd_, t->rx_.size() - t->rxEnd_),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      error = failed(ec);
      co_return nullptr;
    }
    t->rxEnd_ += n;
    size_t used = 0;
    Bytes out;
    const auto status = hs.feed(ByteView(t->rx_.data() + t->rxBegin_, t->rxEnd_ - t->rxBegin_), used, out);
    t->rxBegin_ += used;
    if (status == ClientHandshake::Status::Failed) {
      error = fmt::format("tls handshake: {}", hs.error());
      // The alert goes out before the close, as a browser ends a handshake it refuses.
      if (!out.empty()) co_await asio::async_write(t->socket_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      co_return nullptr;
    }
    // Output can come together with Done, so it is written before the status is acted on;
    // otherwise the server would lack the client's last messages.
    if (!out.empty()) {
      co_await asio::async_write(t->socket_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        error = failed(ec);
        co_return nullptr;
      }
    }
    if (status == ClientHandshake::Status::Done) {
      t->keys_ = hs.takeEstablished();
      // read() receives synchronously in batch mode and relies on would_block instead of stalling
      // the thread. If the mode cannot be set, batch_ stays null and read() uses plain
      // asynchronous receives.
      t->socket_.non_blocking(true, ec);
      if (!ec) t->batch_ = std::make_unique<RecvBatch>(t->socket_.get_executor(), t->socket_.native_handle());
      t->suiteCode_ = 0;
      // The suite's number is found again from its cipher and digest together: 0x1301 and 0x1303
      // both use SHA-256, so the digest alone would not tell them apart.
      for (uint16_t code : {0x1301, 0x1302, 0x1303}) {
        if (suiteInfo(code)->cipher == t->keys_.suite.cipher && suiteInfo(code)->md == t->keys_.suite.md) t->suiteCode_ = code;
      }
      co_return t;
    }
    t->compact();
  }
}

// The socket is taken by value, so a null return also closes it. The secrets are kept beside the
// ciphers made from them because a later key update derives the next secret from the current one.
std::unique_ptr<Tls13Stream> Tls13Stream::adopt(asio::ip::tcp::socket s, uint16_t suite, Bytes clientSecret, Bytes serverSecret,
                                                std::string alpn) {
  const auto info = suiteInfo(suite);
  if (!info || clientSecret.size() != info->hashLen || serverSecret.size() != info->hashLen) return nullptr;
  std::unique_ptr<Tls13Stream> t(new Tls13Stream(std::move(s)));
  t->keys_.suite = *info;
  // This side is the client: it reads what the server's secret protects and writes under its own.
  t->keys_.read = trafficAead(*info, serverSecret, false);
  t->keys_.write = trafficAead(*info, clientSecret, true);
  if (!t->keys_.read || !t->keys_.write) return nullptr;
  t->keys_.clientSecret = std::move(clientSecret);
  t->keys_.serverSecret = std::move(serverSecret);
  t->keys_.alpn = std::move(alpn);
  t->suiteCode_ = suite;
  t->rx_.resize(kRxFirst);
  std::error_code ec;
  t->socket_.non_blocking(true, ec);
  if (!ec) t->batch_ = std::make_unique<RecvBatch>(t->socket_.get_executor(), t->socket_.native_handle());
  return t;
}

// Moves the unopened bytes to the front of rx_: with rxBegin_ 300 and rxEnd_ 1000, 700 bytes move
// and rxEnd_ becomes 700. While plaintext opened in place still waits, nothing may move, since it
// lies before rxBegin_ and would be overwritten.
void Tls13Stream::compact() {
  if (rxBegin_ == 0 || plainBegin_ < plainEnd_) return;
  std::memmove(rx_.data(), rx_.data() + rxBegin_, rxEnd_ - rxBegin_);
  rxEnd_ -= rxBegin_;
  rxBegin_ = 0;
  plainBegin_ = plainEnd_ = 0;
}

// Derives the next traffic secret from the current one and builds its cipher, then wipes the old
// secret. On false the secret has already moved on while aead is still the old cipher.
bool Tls13Stream::rotate(Bytes& secret, std::unique_ptr<Aead>& aead, bool encrypt) {
  const auto& s = keys_.suite;
  Bytes next = expandLabel(s.md, secret, "traffic upd", {}, s.hashLen);
  auto fresh = trafficAead(s, next, encrypt);
  wipe(secret);
  secret = std::move(next);
  if (!fresh) return false;
  aead = std::move(fresh);
  return true;
}

// Handshake messages may be split over records or share one, so their bytes gather in post_ and
// every whole message is taken off its front; a partial one waits for the next record. Each false
// return has set readError_ first.
bool Tls13Stream::onControl(uint8_t type, const uint8_t* data, size_t len) {
  if (type == kAlert) {
    // close_notify ends the stream; any other alert is the peer giving up on it.
    readError_ = len == 2 && data[1] == 0 ? std::error_code(asio::error::eof) : std::error_code(asio::error::connection_aborted);
    return false;
  }
  if (type != kHandshake) {
    readError_ = std::make_error_code(std::errc::protocol_error);
    return false;
  }
  // The 4 is the handshake header, one type byte and three length bytes. Checking before the
  // insert bounds post_: with 16000 bytes waiting, a record of 400 would make 16400, over the
  // limit of 16388.
  if (post_.size() + len > kMaxPostMessage + 4) {
    readError_ = std::make_error_code(std::errc::message_size);
    return false;
  }
  post_.insert(post_.end(), data, data + len);
  for (;;) {
    HandshakeMessage m;
    const Take t = takeHandshakeMessage(post_, kMaxPostMessage, m);
    if (t == Take::NeedMore) return true;
    if (t == Take::Bad) {
      readError_ = std::make_error_code(std::errc::message_size);
      return false;
    }
    if (m.type == kKeyUpdate) {
      // The body is one byte, 0 or 1. The read key changes here, before the next record is opened,
      // because the peer seals everything after this message under its next key.
      if (m.body.size() != 1 || m.body[0] > 1 || !rotate(keys_.serverSecret, keys_.read, false)) {
        readError_ = std::make_error_code(std::errc::protocol_error);
        return false;
      }
      // A 1 asks for an update in return. The reader only notes it, since a writer may be using
      // tx_ and the write key at this moment.
      if (m.body[0] == 1) keyUpdateDue_ = true;
    } else if (m.type != kNewSessionTicket) {
      readError_ = std::make_error_code(std::errc::protocol_error);
      return false;
    }
    post_.erase(post_.begin(), post_.begin() + static_cast<ptrdiff_t>(m.whole.size()));
  }
}

// Serves leftover plaintext first, then records already buffered, and only then waits on the
// socket. The end of the stream and failures return 0 with ec set. Bytes of buf past the returned
// count may have been overwritten, as type bytes, padding and control records are opened there
// too.
asio::awaitable<size_t> Tls13Stream::read(std::span<uint8_t> buf, std::error_code& ec) {
  ec.clear();
  for (;;) {
    if (plainBegin_ < plainEnd_) {
      const size_t n = std::min(buf.size(), plainEnd_ - plainBegin_);
      std::memcpy(buf.data(), rx_.data() + plainBegin_, n);
      plainBegin_ += n;
      co_return n;
    }
    size_t total = 0;
    while (!readError_) {
      RecordView rec;
      std::string why;
      const Split s = splitRecord(ByteView(rx_.data() + rxBegin_, rxEnd_ - rxBegin_), rec, why);
      if (s == Split::NeedMore) break;
      // Once the handshake is over each record is encrypted and bears the application data type
      // outside; its real type is inside, so the body needs at least that one byte besides the
      // tag.
      if (s == Split::Bad || rec.type != kApplicationData || rec.body.size() < kTagLen + 1) {
        readError_ = std::make_error_code(std::errc::protocol_error);
        break;
      }
      uint8_t* header = rx_.data() + rxBegin_;
      uint8_t* body = header + kHeaderLen;
      const size_t sealed = rec.body.size() - kTagLen;
      // Straight into the caller's buffer when the whole record fits; otherwise in place.
      const bool direct = sealed <= buf.size() - total;
      // The caller already has data, so this record stays sealed for the next call. With a
      // 20000-byte buffer and two full records, the first leaves 16384 bytes of data and 3616 of
      // room, too little for the second.
      if (!direct && total > 0) break;
      uint8_t* out = direct ? buf.data() + total : body;
      if (!keys_.read->open(ByteView(header, kHeaderLen), body, sealed, body + sealed, out)) {
        readError_ = std::make_error_code(std::errc::protocol_error);
        break;
      }
      rxBegin_ += rec.size;
      // The plaintext is data, one type byte, then zero padding. Scanning back to the last nonzero
      // byte finds the type: for "hi", 0x17, 0, 0 the length drops from 5 to 3, the type is 0x17
      // and 2 bytes of data remain. All zeros means no type and is an error.
      size_t len = sealed;
      while (len > 0 && out[len - 1] == 0) --len;
      if (len == 0) {
        readError_ = std::make_error_code(std::errc::protocol_error);
        break;
      }
      const uint8_t type = out[len - 1];
      --len;
      // The handshake's records are held to this limit in openRecord; these must be too.
      if (len > kMaxPlaintext) {
        readError_ = std::make_error_code(std::errc::protocol_error);
        break;
      }
      if (type != kApplicationData) {
        // A key update replaces keys_.read in here, so records must be opened one by one, in
        // order.
        if (!onControl(type, out, len)) break;
        continue;
      }
      if (direct) {
        total += len;
        continue;
      }
      plainBegin_ = static_cast<size_t>(out - rx_.data());
      plainEnd_ = plainBegin_ + len;
      break;
    }
    // Data opened before a failure is delivered first; readError_ stays set and the next call
    // reports it.
    if (total > 0) co_return total;
    if (plainBegin_ < plainEnd_) continue;
    if (readError_) {
      ec = readError_;
      co_return 0;
    }
    compact();
    // The tail must hold a full record, so that a partial one can be completed. Resizing may move
    // rx_, which is why positions in it are kept as offsets.
    if (rx_.size() - rxEnd_ < kRecord) rx_.resize(rxEnd_ + kRecord);
    const size_t room = rx_.size() - rxEnd_;
    size_t n = 0;
    if (batch_ && batch_->raised()) {
      // Let a batch build up first: what trickles in meanwhile is a few records at a time.
      if (batch_->waitFirst(room)) {
        batch_->beforeWait();
        co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          readError_ = ec;
          co_return 0;
        }
      }
      n = socket_.read_some(asio::buffer(rx_.data() + rxEnd_, room), ec);
      // Readiness can turn out to be empty. After another wait the loop starts over; if the wait
      // itself failed, ec falls through to the error handling below.
      if (ec == asio::error::would_block) {
        batch_->beforeWait();
        co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) continue;
      }
    } else {
      n = co_await socket_.async_read_some(asio::buffer(rx_.data() + rxEnd_, room), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      // Only close_notify ends the stream cleanly; a bare TCP end may be anyone on the path
      // cutting it, and the protocols relayed over it (VLESS) cannot tell.
      readError_ = ec == asio::error::eof ? std::error_code(asio::error::connection_aborted) : ec;
      ec = readError_;
      co_return 0;
    }
    rxEnd_ += n;
    if (batch_) batch_->afterRead(n);
    // A receive that filled the room suggests more is queued. From its first size the buffer goes
    // from 2 records to 4, 8, 16 and then 17, and it is not shrunk again.
    if (n == room && rx_.size() < kRxMost) rx_.resize(std::min(rx_.size() * 2, kRxMost));
  }
}

// Seals everything into tx_ before sending, so a sealing failure sends nothing of this call. tx_
// keeps its capacity between calls and belongs to the one active writer.
asio::awaitable<void> Tls13Stream::writeAll(std::span<const uint8_t> buf, std::error_code& ec) {
  ec.clear();
  if (writeShut_ || closed_) {
    ec = asio::error::broken_pipe;
    co_return;
  }
  tx_.clear();
  // However many requests came since the last write, one update answers them. It is sent even when
  // buf is empty.
  if (keyUpdateDue_) {
    // Answer the peer's request under the old key, then move on to the next one.
    const uint8_t update[] = {kKeyUpdate, 0, 0, 1, 0};
    if (!sealRecord(*keys_.write, kHandshake, update, tx_) || !rotate(keys_.clientSecret, keys_.write, true)) {
      ec = std::make_error_code(std::errc::protocol_error);
      co_return;
    }
    keyUpdateDue_ = false;
  }
  // Rounds up: 40000 bytes make 3 records of 16384, 16384 and 7232. Each adds a header, a type
  // byte and a tag, so the reserve spares tx_ from growing while it is filled.
  const size_t records = (buf.size() + kMaxPlaintext - 1) / kMaxPlaintext;
  tx_.reserve(tx_.size() + buf.size() + records * (kHeaderLen + 1 + kTagLen));
  for (size_t at = 0; at < buf.size(); at += kMaxPlaintext) {
    if (!sealRecord(*keys_.write, kApplicationData, buf.subspan(at, std::min(kMaxPlaintext, buf.size() - at)), tx_)) {
      ec = std::make_error_code(std::errc::protocol_error);
      co_return;
    }
  }
  if (tx_.empty()) co_return;
  co_await sendAll(socket_, tx_, ec);
}

// Ends the sending direction only; reading goes on. The alert must precede the socket shutdown,
// after which nothing can be sent, and it has its own buffer because tx_ may still be in a pending
// write.
void Tls13Stream::shutdownWrite() {
  if (writeShut_ || closed_) return;
  writeShut_ = true;
  // close_notify is TLS's half-close; best effort on a socket that may be full.
  Bytes alert;
  const uint8_t closeNotify[] = {1, 0};
  if (keys_.write && sealRecord(*keys_.write, kAlert, closeNotify, alert)) {
    (void)platform::sendNow(socket_, alert);
  }
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void Tls13Stream::close() {
  closed_ = true;
  // The batch was made from the socket's native handle, so it is stopped while that handle is
  // still open.
  if (batch_) batch_->stop();
  std::error_code ignored;
  socket_.close(ignored);
}

void Tls13Stream::abort() {
  closed_ = true;
  if (batch_) batch_->stop();
  resetSocket(socket_);
}

}  // namespace vlm::core::tls13
