// VLESS over an established stream (TLS or plain). The request header waits for the first
// payload so both leave in one write; flushHeader() sends it alone when the client has nothing
// to say first. The response header is stripped lazily from the first bytes read, because the
// server only answers once the target has spoken.
#pragma once

#include <memory>
#include <vector>

#include "net/stream.hpp"
#include "outbound/vless_codec.hpp"

namespace vlm::core {

class VlessStream final : public Stream {
 public:
  VlessStream(std::unique_ptr<Stream> inner, std::vector<uint8_t> requestHeader)
      : inner_(std::move(inner)), header_(std::move(requestHeader)) {}
  asio::awaitable<size_t> read(std::span<uint8_t> buf, std::error_code& ec) override;
  asio::awaitable<void> writeAll(std::span<const uint8_t> buf, std::error_code& ec) override;
  asio::awaitable<void> flushHeader(std::error_code& ec);
  void shutdownWrite() override { inner_->shutdownWrite(); }
  void close() override { inner_->close(); }
  void abort() override { inner_->abort(); }
  // False until the server's response header has arrived: an end before that means the
  // server refused the request (a wrong id closes without a word).
  bool answered() const { return response_.done(); }

 private:
  std::unique_ptr<Stream> inner_;
  std::vector<uint8_t> header_;
  vless::ResponseHeader response_;
};

}  // namespace vlm::core
