/*
 * Carries one client connection from its destination to a finished relay. walkRoute asks the
 * router for steps, does the sniffing and lookups itself and feeds what they find to later rules,
 * until a step settles the route. connectAndRelay takes that result, opens the outbound, answers
 * the client through the hooks, sends the bytes already read and hands both streams to relay().
 * Those held bytes must go up before the relay starts, or the stream would arrive out of order.
 */
#include "service/route_walk.hpp"

#include <fmt/format.h>

#include "net/deadline.hpp"
#include "dial/dial.hpp"
#include "outbound/open.hpp"
#include "outbound/vless_stream.hpp"
#include "relay/relay.hpp"
#include "service/service.hpp"

namespace vlm::core {

asio::awaitable<RouteWalk> walkRoute(Service& svc, const ConnTag& conn, const std::string& inboundTag,
                                     const Destination& dst, const SniffFn& sniff) {
  const Config& cfg = svc.config();
  RouteWalk out;
  RouteInput input;
  input.inbound = inboundTag;
  if (dst.isName()) input.domain = dst.name;
  else input.ips.push_back(*dst.ip);
  bool sniffed = false;
  size_t at = 0;
  // `input` grows while `at` only moves forward. With rule 0 a sniff and rule 1 a route by domain,
  // the first pass returns rule 0 and leaves `at` at 1, so the name found is in place when rule 1
  // is tested. Rules before the sniff are not tried again with it.
  for (;;) {
    out.step = nextStep(cfg.route, input, at);
    if (out.step.kind == RouteStep::Kind::Sniff) {
      // One sniff serves the whole walk, even if it found nothing; later sniff rules are passed
      // over.
      if (sniffed) continue;
      sniffed = true;
      auto found = co_await sniff(cfg.route.rules[out.step.rule].sniffTimeout);
      if (!found) {
        out.aborted = true;
        co_return out;
      }
      if (!found->protocol.empty()) {
        if (Logger::instance().enabled(Level::Debug)) {
          Logger::instance().log(Level::Debug, conn, "router", fmt::format("sniffed protocol: {}, domain: {}", found->protocol, found->domain));
        }
        input.protocol = found->protocol;
        out.protocol = found->protocol;
      }
      // Only the rules see the sniffed name: `dst` stays an address, so the outbound is still
      // opened to that address and a resolve rule does not look the name up.
      if (!dst.isName() && !found->domain.empty()) input.domain = found->domain;
      continue;
    }
    if (out.step.kind == RouteStep::Kind::Resolve) {
      // A failed lookup leaves `resolved` empty, so a later resolve rule, perhaps with another
      // strategy, tries again; after a success the rest are skipped.
      if (!dst.isName() || !out.resolved.empty()) continue;
      const RouteRule& rule = cfg.route.rules[out.step.rule];
      auto found = co_await lookup(dst.name, rule.resolveStrategy.value_or(cfg.dns.strategy), svc.timeouts().lookup);
      if (found.addresses.empty()) {
        // The name stays; address rules simply do not see one.
        Logger::instance().log(Level::Error, conn, "dns", fmt::format("lookup failed for {}: {}", dst.name, found.error));
        continue;
      }
      std::string list;
      for (const auto& ip : found.addresses) {
        if (!list.empty()) list += ' ';
        list += ip.str();
      }
      Logger::instance().log(Level::Info, conn, "dns", fmt::format("lookup succeed for {}: {}", dst.name, list));
      out.resolved = found.addresses;
      input.ips = found.addresses;
      continue;
    }
    break;
  }
  co_return out;
}

namespace {

// The VLESS header should travel with the client's first bytes, but a client that waits for
// the server to speak first must not stall the connection: after a short wait it goes alone.
// `sent` counts the client's bytes that went up here, before the relay.
asio::awaitable<bool> sendFirstPayload(Service& svc, TcpStream& client, std::vector<uint8_t>& pending, Stream& upstream,
                                       VlessStream* vless, uint64_t& sent) {
  std::error_code ec;
  if (pending.empty() && vless) {
    auto ex = co_await asio::this_coro::executor;
    // Expiry cancels the wait below, which then ends with an error. That error is cleared further
    // down, so the header goes alone and the connection carries on.
    Deadline deadline(ex, svc.timeouts().firstPayload, [&client] {
      std::error_code ignored;
      client.socket().cancel(ignored);
    });
    co_await client.socket().async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !deadline.expired()) {
      uint8_t buf[4096];
      size_t n = co_await client.socket().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      // An end of stream gives 0 bytes and leaves `pending` empty: the header is still sent, and
      // the relay meets the end in its own first read and half-closes the upstream.
      if (ec && ec != asio::error::eof) co_return false;
      pending.assign(buf, buf + n);
    }
    ec.clear();
  }
  if (!pending.empty()) {
    co_await upstream.writeAll(pending, ec);
    if (!ec) sent = pending.size();
    pending.clear();
    pending.shrink_to_fit();
  } else if (vless) {
    co_await vless->flushHeader(ec);
  }
  co_return !ec;
}

}  // namespace

// A walk with `aborted` set must not be passed in: its step is still Sniff with outbound 0, which
// the code below would take for a route to the first outbound.
asio::awaitable<void> connectAndRelay(Service& svc, const ConnTag& conn, TcpStream& client, const Destination& dst,
                                      const RouteWalk& walk, std::vector<uint8_t>& pending, const StreamHooks& hooks) {
  auto log = [&conn](Level l, std::string_view tag, std::string_view message) { Logger::instance().log(l, conn, tag, message); };
  const Config& cfg = svc.config();
  const std::string dstText = dst.str();
  const RouteStep& step = walk.step;
  // These steps carry 0 in `outbound` merely to fill the field, so they must be handled before it
  // is used as an index.
  if (step.kind == RouteStep::Kind::Reject || step.kind == RouteStep::Kind::HijackDns) {
    const bool dns = step.kind == RouteStep::Kind::HijackDns;
    log(Level::Info, "router", fmt::format("{} connection to {} (rule {})", dns ? "hijack-dns: no DNS on this stream, closed" : "rejected", dstText, step.rule));
    co_await hooks.replyFailure({});
    co_return;
  }
  const OutboundRuntime& out = svc.outbounds()[step.outbound];
  const std::string& outText = out.logName;
  if (Logger::instance().enabled(Level::Debug)) {
    log(Level::Debug, "router", step.kind == RouteStep::Kind::Final ? fmt::format("no rule matched, final => {}", outText)
                                                                     : fmt::format("rule {} => {}", step.rule, outText));
  }
  if (out.config.type == OutboundConfig::Type::Block) {
    log(Level::Info, outText, fmt::format("blocked connection to {}", dstText));
    co_await hooks.replyFailure({});
    co_return;
  }
  log(Level::Info, outText, fmt::format("outbound connection to {}", dstText));
  std::string error;
  std::error_code ec;
  auto upstream = co_await openStream(out, dst, walk.resolved, cfg.dns.strategy, svc.timeouts(), error, ec);
  if (!upstream) {
    log(Level::Error, "connection", fmt::format("open connection to {} using {}: {}", dstText, outText, error));
    // A failure described only in `error` leaves `ec` empty. It is given a code here because an
    // empty one is what a rejected or blocked connection passes to the hook.
    co_await hooks.replyFailure(ec ? ec : std::make_error_code(std::errc::connection_aborted));
    co_return;
  }
  auto* vless = out.config.type == OutboundConfig::Type::Vless ? static_cast<VlessStream*>(upstream.get()) : nullptr;
  // Answered only once the upstream is open, so a failed open can still be reported, yet before
  // waiting for payload, which a client may hold back until it has its answer.
  if (!co_await hooks.replySuccess()) co_return;
  uint64_t firstBytes = 0;
  if (!co_await sendFirstPayload(svc, client, pending, *upstream, vless, firstBytes)) {
    log(Level::Error, "connection", fmt::format("open connection to {} using {}: write: {}", dstText, outText, "connection closed"));
    co_return;
  }
  RelayResult r = co_await relay(client, *upstream, RelayOptions{.pipes = &svc.pipes()});
  r.up += firstBytes;  // what sniffing or the VLESS header's wait held back went up too
  if (vless && !vless->answered() && r.downEndedFirst) {
    const std::error_code& e = r.downError;
    log(Level::Error, "connection",
        fmt::format("open connection to {} using {}: {}", dstText, outText,
                    e && e != asio::error::eof ? fmt::format("vless response: {}", e.message())
                                               : std::string("the server closed the connection without a response (wrong id, or the target refused)")));
    co_return;
  }
  // The time-out is tested first because it closes both streams, and the errors that follow from
  // that are not the cause. Otherwise just the direction that ended first is blamed: its failure
  // aborts both streams, so an error in the other may be a mere consequence.
  if (r.idleTimeout) {
    log(Level::Info, "connection", fmt::format("connection to {} closed: idle time-out", dstText));
  } else if (r.downEndedFirst && r.downError) {
    log(Level::Error, "connection", fmt::format("connection to {} closed: download: {}", dstText, r.downError.message()));
  } else if (!r.downEndedFirst && r.upError) {
    log(Level::Error, "connection", fmt::format("connection to {} closed: upload: {}", dstText, r.upError.message()));
  } else if (Logger::instance().enabled(Level::Debug)) {
    log(Level::Debug, "connection", fmt::format("connection to {} closed: {} bytes up, {} bytes down", dstText, r.up, r.down));
  }
}

}  // namespace vlm::core
