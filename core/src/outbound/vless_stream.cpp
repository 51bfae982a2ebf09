/*
 * Adds the request header to the first write and removes the response header from the first reads,
 * then passes bytes through unchanged.
 */
#include "outbound/vless_stream.hpp"

#include <cstring>

namespace vlm::core {

asio::awaitable<size_t> VlessStream::read(std::span<uint8_t> buf, std::error_code& ec) {
  for (;;) {
    size_t n = co_await inner_->read(buf, ec);
    if (ec || response_.done()) co_return n;
    size_t used = 0;
    if (response_.feed(buf.first(n), used) == vless::ResponseHeader::Status::Bad) {
      ec = std::make_error_code(std::errc::protocol_error);
      co_return 0;
    }
    // When a read held nothing but header, the loop reads again, since returning 0 would look like
    // the end.
    if (used < n) {
      std::memmove(buf.data(), buf.data() + used, n - used);
      co_return n - used;
    }
  }
}

asio::awaitable<void> VlessStream::writeAll(std::span<const uint8_t> buf, std::error_code& ec) {
  if (header_.empty()) {
    co_await inner_->writeAll(buf, ec);
    co_return;
  }
  // The header is taken before the suspension, so it is sent at most once, even if the write
  // fails.
  std::vector<uint8_t> first = std::move(header_);
  header_.clear();
  first.insert(first.end(), buf.begin(), buf.end());
  co_await inner_->writeAll(first, ec);
}

asio::awaitable<void> VlessStream::flushHeader(std::error_code& ec) {
  ec.clear();
  if (header_.empty()) co_return;
  // An empty payload makes writeAll send the header alone.
  co_await writeAll({}, ec);
}

}  // namespace vlm::core
