/*
 * Answers raw DNS queries from a cache or from a configured server. exchange parses the query,
 * picks a server with serverFor, and on a cache miss has ask carry a copy under a fresh id over
 * the system resolver, UDP or TLS. It then checks the answer against the question, stores it and
 * gives it the caller's id back. ask reports failure as an empty vector plus an error text, which
 * exchange turns into a SERVFAIL reply. The query is only a view, so its bytes must outlive the
 * coroutine.
 */
#include "dns/resolver.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>

#include "dns/message.hpp"
#include "net/deadline.hpp"
#include "tls/stream_tls.hpp"
#include "dial/dial.hpp"
#include "outbound/open.hpp"
#include "service/service.hpp"

namespace vlm::core {
namespace {

constexpr uint32_t kMaxCacheTtl = 3600;

// For "a.b.example.com" the tails tried are "b.example.com", "example.com" and "com". The full
// name is not looked up in dotSuffix, which is what limits those entries to subdomains.
bool nameMatches(const DnsRule& r, const std::string& name) {
  if (r.domain.count(name) || r.domainSuffix.count(name)) return true;
  for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
    const std::string tail = name.substr(dot + 1);
    if (r.domainSuffix.count(tail) || r.dotSuffix.count(tail)) return true;
  }
  return false;
}

// Static, so the pointer ask takes to it stays valid across suspensions.
const OutboundRuntime& directRuntime() {
  static const OutboundRuntime direct{OutboundConfig{.type = OutboundConfig::Type::Direct, .typeName = "direct", .tag = "direct"},
                                      nullptr, nullptr, false, {}, nullptr};
  return direct;
}

}  // namespace

// The first matching rule wins, then the server tagged `final`, then index 0. That index is valid
// only if there is a server, so exchange tests for an empty list before calling this.
size_t DnsResolver::serverFor(const std::string& name) const {
  const DnsConfig& d = svc_.config().dns;
  for (const auto& r : d.rules) {
    if (nameMatches(r, name)) return r.server;
  }
  for (size_t i = 0; i < d.servers.size(); ++i) {
    if (d.servers[i].tag == d.final) return i;
  }
  return 0;
}

asio::awaitable<std::vector<uint8_t>> DnsResolver::exchange(std::span<const uint8_t> query, const ConnTag& conn) {
  auto q = dns::parseQuery(query);
  if (!q) co_return std::vector<uint8_t>{};
  const DnsConfig& d = svc_.config().dns;
  if (d.servers.empty()) co_return dns::errorReply(query, *q, dns::kRefused);
  const DnsServer& server = d.servers[serverFor(q->name)];
  // Without independentCache the server part is empty and all servers share entries. parseQuery
  // refuses names with control bytes, so the separators cannot occur inside the name: "a.com",
  // type 1, class 1 becomes NUL, "a.com", tab, 1, tab, 1.
  std::string key = d.independentCache ? server.tag : std::string();
  key += '\0';
  key += q->name;
  key += fmt::format("\t{}\t{}", q->type, q->klass);
  const auto now = std::chrono::steady_clock::now();
  if (auto it = cache_.find(key); it != cache_.end()) {
    if (it->second.expires > now) {
      std::vector<uint8_t> reply = it->second.reply;
      // The stored reply carries the id of the exchange that fetched it, so only this copy is
      // changed.
      dns::setId(reply, q->id);
      co_return reply;
    }
    cache_.erase(it);
  }
  std::string error;
  // Upstream sees an id of our own: the application's may be predictable, and an answer is
  // kept for every application for as long as its TTL.
  std::vector<uint8_t> upstream(query.begin(), query.end());
  uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) co_return dns::errorReply(query, *q, dns::kServFail);
  dns::setId(upstream, id);
  std::vector<uint8_t> reply = co_await ask(server, upstream, *q, id, conn, error);
  auto parsed = reply.empty() ? std::nullopt : dns::parseResponse(reply);
  // ask already filters UDP datagrams this way; for a TLS answer this is the only check. Locally
  // built replies pass because they are made from `upstream`, which carries `id`.
  if (parsed && !dns::answers(*parsed, id, *q)) {
    error = "the answer is not for the question asked";
    parsed.reset();
  }
  if (!parsed) {
    Logger::instance().log(Level::Error, conn, "dns", fmt::format("exchange failed for {} via {}: {}", q->name, server.tag,
                                                                  error.empty() ? std::string("malformed answer") : error));
    co_return dns::errorReply(query, *q, dns::kServFail);
  }
  if (!parsed->addresses.empty()) {
    std::string list;
    for (const auto& ip : parsed->addresses) {
      if (!list.empty()) list += ' ';
      list += ip.str();
    }
    Logger::instance().log(Level::Info, conn, "dns", fmt::format("lookup succeed for {}: {}", q->name, list));
  } else if (Logger::instance().enabled(Level::Debug)) {
    Logger::instance().log(Level::Debug, conn, "dns", fmt::format("exchanged {} type {} via {}: rcode {}", q->name, q->type, server.tag, parsed->rcode));
  }
  // Other codes, such as a server failure, are passed on but not kept, so the next query asks
  // again.
  if (parsed->rcode == 0 || parsed->rcode == dns::kNxDomain) {
    if (cache_.size() >= kCacheEntries) {
      // Expired entries go first; if that frees nothing, whichever entry comes first in the map
      // makes room.
      std::erase_if(cache_, [now](const auto& kv) { return kv.second.expires <= now; });
      if (cache_.size() >= kCacheEntries) cache_.erase(cache_.begin());
    }
    // A negative answer or one without records is kept for a short while only.
    const uint32_t ttl = std::min(parsed->addresses.empty() && parsed->minTtl == 0 ? 30u : parsed->minTtl, kMaxCacheTtl);
    // `now` was taken before the exchange, so the time spent waiting counts against the lifetime.
    if (ttl > 0) cache_[key] = Entry{reply, now + std::chrono::seconds(ttl)};
  }
  dns::setId(reply, q->id);
  co_return reply;
}

asio::awaitable<std::vector<uint8_t>> DnsResolver::ask(const DnsServer& server, std::span<const uint8_t> query, const dns::Question& q,
                                                       uint16_t id, const ConnTag& conn, std::string& error) {
  const Config& cfg = svc_.config();
  auto ex = co_await asio::this_coro::executor;
  if (server.type == "local") {
    if (q.type != dns::kTypeA && q.type != dns::kTypeAAAA) co_return dns::errorReply(query, q, 4 /* not implemented */);
    // Restricting the lookup to the asked family makes the addresses found fit the record type
    // that addressReply filters on.
    auto found = co_await lookup(q.name, q.type == dns::kTypeA ? Strategy::IPv4Only : Strategy::IPv6Only, limit_);
    // Only host_not_found becomes a real NXDOMAIN, which exchange may cache. A timeout or another
    // resolver error returns empty and leads to an uncached SERVFAIL.
    if (found.addresses.empty() && found.ec != asio::error::host_not_found) {
      error = found.error;
      co_return std::vector<uint8_t>{};
    }
    if (found.addresses.empty()) co_return dns::errorReply(query, q, dns::kNxDomain);
    co_return dns::addressReply(query, q, found.addresses, 60);
  }
  // Stays direct when the server names no detour.
  const OutboundRuntime* via = &directRuntime();
  for (const auto& o : svc_.outbounds()) {
    if (!server.detour.empty() && o.config.tag == server.detour) via = &o;
  }
  const bool tls = server.type == "tls";
  auto dst = makeDestination(server.server, server.port ? server.port : (tls ? 853 : 53));
  if (!dst) {
    error = "bad server address";
    co_return std::vector<uint8_t>{};
  }
  std::error_code ec;
  std::vector<uint8_t> reply;
  if (Logger::instance().enabled(Level::Info)) {
    Logger::instance().log(Level::Info, conn, via->logName,
                           fmt::format("outbound {}connection to {}", tls ? "" : "packet ", dst->str()));
  }
  if (!tls) {
    auto conn = co_await openPacket(*via, *dst, {}, cfg.dns.strategy, svc_.timeouts(), error, ec);
    if (!conn) co_return reply;
    // Closing the connection is what wakes a pending receive with an error and so ends the loop.
    Deadline deadline(ex, limit_, [&conn] { conn->close(); });
    co_await conn->send(query, ec);
    std::vector<uint8_t> buf(65535);
    while (!ec) {
      const size_t n = co_await conn->receive(buf, ec);
      if (ec) break;
      // Stray datagrams (an earlier query's late answer, a forged one) are not this one's.
      auto parsed = dns::parseResponse(std::span<const uint8_t>(buf.data(), n));
      if (parsed && dns::answers(*parsed, id, q)) {
        reply.assign(buf.begin(), buf.begin() + static_cast<long>(n));
        break;
      }
    }
    // The deadline is asked first, since after a timeout ec only tells that the connection was
    // closed.
    if (reply.empty()) error = deadline.expired() ? std::string("i/o timeout") : ec.message();
    conn->close();
    co_return reply;
  }
  auto stream = co_await openStream(*via, *dst, {}, cfg.dns.strategy, svc_.timeouts(), error, ec);
  if (!stream) co_return reply;
  auto secure = co_await StreamTls::connect(std::move(stream), dst->host(), limit_, error);
  if (!secure) co_return reply;
  // Starts after the handshake, which had its own limit_, so the query and its answer get the full
  // time again.
  Deadline deadline(ex, limit_, [&secure] { secure->close(); });
  // Over a stream each message is preceded by its length in two bytes, high byte first: 300 bytes
  // are announced as 01 2c.
  std::vector<uint8_t> framed{static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  co_await secure->writeAll(framed, ec);
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  while (!ec) {
    if (got.size() >= 2) {
      const size_t len = static_cast<size_t>(got[0]) << 8 | got[1];
      // A read may end anywhere, even inside the length, so bytes pile up in `got` until the
      // announced size is there; anything beyond it is ignored.
      if (got.size() >= 2 + len) {
        reply.assign(got.begin() + 2, got.begin() + 2 + static_cast<long>(len));
        break;
      }
    }
    const size_t n = co_await secure->read(buf, ec);
    if (!ec) got.insert(got.end(), buf, buf + n);
  }
  if (reply.empty()) error = deadline.expired() ? std::string("i/o timeout") : ec.message();
  secure->close();
  co_return reply;
}

}  // namespace vlm::core
