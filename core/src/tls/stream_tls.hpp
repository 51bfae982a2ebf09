// TLS over any Stream (for DNS over TLS through an outbound, where the bytes run inside a
// VLESS stream rather than on a socket of our own). OpenSSL works on memory buffers; this
// class moves them to and from the inner stream. The server is checked against the system
// trust store (OpenSSL's default paths, so SSL_CERT_FILE counts) for `name`, an address or a
// host name. Slower than TlsStream per byte; meant for small exchanges.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/stream.hpp"

namespace vlm::core {

class StreamTls final : public Stream {
 public:
  static asio::awaitable<std::unique_ptr<StreamTls>> connect(std::unique_ptr<Stream> inner, const std::string& name,
                                                             std::chrono::milliseconds limit, std::string& error);
  ~StreamTls() override;
  asio::awaitable<size_t> read(std::span<uint8_t> buf, std::error_code& ec) override;
  asio::awaitable<void> writeAll(std::span<const uint8_t> buf, std::error_code& ec) override;
  void shutdownWrite() override { inner_->shutdownWrite(); }
  void close() override { inner_->close(); }
  void abort() override { inner_->abort(); }

 private:
  StreamTls(std::unique_ptr<Stream> inner, SSL* ssl, BIO* in, BIO* out) : inner_(std::move(inner)), ssl_(ssl), in_(in), out_(out) {}
  asio::awaitable<void> flush(std::error_code& ec);
  asio::awaitable<bool> fill(std::error_code& ec);

  std::unique_ptr<Stream> inner_;
  SSL* ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
};

}  // namespace vlm::core
