// The DNS module: answers queries hijacked from the TUN inbound with the configuration's DNS
// servers and rules. A query goes to the server of the first rule whose domain matchers take
// its name, else to `final` (else the first server). "udp" servers get the query in one
// datagram, "tls" servers over DNS over TLS (port 853 unless given), "local" ones through the
// system resolver (A and AAAA only); `detour` names the outbound the exchange goes through,
// direct otherwise. Answers are cached for their shortest TTL (at most an hour, and a failure
// not at all); with `independent_cache` each server has its own entries. Upstream sees an id of
// our own, and an answer counts only when it carries that id and the question asked. Every exchange has a
// time limit; a failure answers SERVFAIL. Lives on the service's loop, single-threaded.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "dns/message.hpp"
#include "log/log.hpp"

namespace vlm::core {

class Service;

class DnsResolver {
 public:
  static constexpr size_t kCacheEntries = 4096;
  static constexpr std::chrono::seconds kExchangeLimit{5};

  explicit DnsResolver(Service& svc, std::chrono::milliseconds limit = kExchangeLimit) : svc_(svc), limit_(limit) {}
  // The reply to `query`, or empty when it is not a query worth an answer.
  asio::awaitable<std::vector<uint8_t>> exchange(std::span<const uint8_t> query, const ConnTag& conn);
  // The server a name goes to (index into dns.servers); for tests and the log.
  size_t serverFor(const std::string& name) const;

 private:
  struct Entry {
    std::vector<uint8_t> reply;
    std::chrono::steady_clock::time_point expires;
  };
  // `query` carries our own `id`; only a response to that id and to `q` is taken.
  asio::awaitable<std::vector<uint8_t>> ask(const DnsServer& server, std::span<const uint8_t> query, const dns::Question& q,
                                            uint16_t id, const ConnTag& conn, std::string& error);
  Service& svc_;
  std::chrono::milliseconds limit_;
  std::unordered_map<std::string, Entry> cache_;
};

}  // namespace vlm::core
