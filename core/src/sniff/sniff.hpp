// Protocol sniffing over a connection's first bytes: a TLS ClientHello's server name or an
// HTTP request's Host. Pure functions; the caller reads within the sniff time-out and asks
// again while the answer is NeedMore.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vlm::core::sniff {

enum class Status { NeedMore, Found, NotMatched };

struct Result {
  Status status = Status::NeedMore;
  std::string protocol;  // "tls" or "http"
  std::string domain;    // lower-case; empty when the protocol carries none (or an address)
};

Result tlsClientHello(std::span<const uint8_t> in);
Result httpHost(std::span<const uint8_t> in);
// Both; NeedMore while either could still match.
Result any(std::span<const uint8_t> in);

}  // namespace vlm::core::sniff
