// A TLS 1.3 connection over a TCP socket, run by our own handshake and record layer. Reads
// gather as many whole records as the caller's buffer takes, opening each straight into it;
// writes seal up to 16 KiB per record and send all records of one call with one write. Bulk
// downloads are received in large batches (see RecvBatch). The
// peer's close_notify (or a plain TCP end) reads as end of stream; NewSessionTicket is
// ignored and KeyUpdate followed. One reader and one writer may be active at once.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "net/recv_batch.hpp"
#include "net/stream.hpp"
#include "tls13/handshake.hpp"

namespace vlm::core::tls13 {

class Tls13Stream final : public Stream {
 public:
  // Runs the handshake within `limit`; on failure `error` says why ("tls handshake: ...").
  static asio::awaitable<std::unique_ptr<Tls13Stream>> connect(asio::ip::tcp::socket s, HandshakeOptions o,
                                                               std::chrono::milliseconds limit, std::string& error);
  // Takes over a connection whose TLS 1.3 handshake another implementation finished, from its
  // application traffic secrets on: nothing may have been sent or received after the
  // handshake. Null for a suite this layer lacks or secrets of the wrong size.
  static std::unique_ptr<Tls13Stream> adopt(asio::ip::tcp::socket s, uint16_t suite, Bytes clientSecret, Bytes serverSecret,
                                            std::string alpn);
  asio::awaitable<size_t> read(std::span<uint8_t> buf, std::error_code& ec) override;
  asio::awaitable<void> writeAll(std::span<const uint8_t> buf, std::error_code& ec) override;
  void shutdownWrite() override;
  void close() override;
  void abort() override;
  const std::string& alpn() const { return keys_.alpn; }
  uint16_t suite() const { return suiteCode_; }

 private:
  explicit Tls13Stream(asio::ip::tcp::socket s) : socket_(std::move(s)) {}
  // Handles a record that is not application data; false ends reading with readError_.
  bool onControl(uint8_t type, const uint8_t* data, size_t len);
  bool rotate(Bytes& secret, std::unique_ptr<Aead>& aead, bool encrypt);
  void compact();

  asio::ip::tcp::socket socket_;
  std::unique_ptr<RecvBatch> batch_;  // made once the handshake is done; before socket_ goes
  Established keys_;
  uint16_t suiteCode_ = 0;
  Bytes rx_;               // received bytes; [rxBegin_, rxEnd_) not yet opened
  size_t rxBegin_ = 0, rxEnd_ = 0;
  size_t plainBegin_ = 0, plainEnd_ = 0;  // a record opened in place in rx_, not yet handed out
  Bytes tx_;
  Bytes post_;  // post-handshake handshake bytes not yet a whole message
  std::error_code readError_;
  bool keyUpdateDue_ = false;
  bool writeShut_ = false;
  bool closed_ = false;
};

}  // namespace vlm::core::tls13
