// TLS client connections with OpenSSL's handshake (its trust store, name checks and protocol
// versions). A TLS 1.3 connection then moves to our own record layer (tls13::Tls13Stream);
// TLS 1.2 stays with OpenSSL, which works the non-blocking socket itself while asio only waits
// for readiness. Bulk downloads are received in large batches (see RecvBatch). One
// TlsClientContext per outbound holds the trust settings; the server name is sent as SNI and
// checked against the certificate unless `insecure` is set.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <expected>
#include <string_view>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "net/recv_batch.hpp"
#include "net/stream.hpp"

namespace vlm::core {

class TlsClientContext {
 public:
  // `server` is the outbound's server, used as the name when server_name is empty.
  static std::expected<std::shared_ptr<TlsClientContext>, std::string> make(const TlsConfig& c, const std::string& server);
  ~TlsClientContext();
  SSL_CTX* ctx() const { return ctx_; }
  const std::string& name() const { return name_; }
  bool insecure() const { return insecure_; }
  const std::string& alpnWire() const { return alpn_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  std::string name_;
  bool insecure_ = false;
  std::string alpn_;
};

class TlsStream final : public Stream {
 public:
  // Runs the handshake; on failure `error` says why (certificate problems named as such).
  // A TLS 1.3 connection comes back as our own record layer's stream (tls13::Tls13Stream),
  // only older versions as a TlsStream.
  static asio::awaitable<std::unique_ptr<Stream>> connect(asio::ip::tcp::socket s, const TlsClientContext& ctx,
                                                             std::chrono::milliseconds limit, std::string& error);
  ~TlsStream() override;
  asio::awaitable<size_t> read(std::span<uint8_t> buf, std::error_code& ec) override;
  asio::awaitable<void> writeAll(std::span<const uint8_t> buf, std::error_code& ec) override;
  void shutdownWrite() override;
  void close() override;
  void abort() override;

 private:
  TlsStream(asio::ip::tcp::socket s, SSL* ssl) : socket_(std::move(s)), ssl_(ssl) {}
  asio::ip::tcp::socket socket_;
  std::unique_ptr<RecvBatch> batch_;  // made once the handshake is done; before socket_ goes
  SSL* ssl_;
  bool closed_ = false;
};

// "what: OpenSSL's first queued error" (the queue is then cleared); with none queued, `what`
// alone, or "what: none" when `none` is given.
std::string opensslError(std::string_view what, std::string_view none = {});
// Sends `name` as SNI unless it is an address (or empty) and, when `verify`, has OpenSSL check
// the certificate against it as a host name or an address.
void expectPeerName(SSL* ssl, const std::string& name, bool verify);

}  // namespace vlm::core
