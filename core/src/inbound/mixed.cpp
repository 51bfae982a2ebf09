#include "inbound/mixed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "inbound/http_proxy.hpp"
#include "inbound/socks5.hpp"
#include "log/log.hpp"
#include "net/deadline.hpp"
#include "net/stream.hpp"
#include "outbound/dial.hpp"
#include "outbound/open.hpp"
#include "outbound/vless_stream.hpp"
#include "relay/relay.hpp"
#include "router/router.hpp"
#include "service/service.hpp"
#include "sniff/sniff.hpp"

namespace vlm::core {
namespace {

using asio::ip::tcp;

// Sniffing looks at no more than this; a ClientHello or request head fits well inside.
constexpr size_t kSniffLimit = 64 * 1024;

uint32_t connectionId() {
  static std::mt19937 rng{std::random_device{}()};
  return static_cast<uint32_t>(rng());
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

uint8_t socksCodeFor(const std::error_code& ec) {
  if (ec == asio::error::connection_refused) return socks5::reply::kConnectionRefused;
  if (ec == asio::error::host_unreachable || ec == asio::error::timed_out || ec == asio::error::host_not_found ||
      ec == asio::error::host_not_found_try_again) {
    return socks5::reply::kHostUnreachable;
  }
  if (ec == asio::error::network_unreachable) return socks5::reply::kNetworkUnreachable;
  return socks5::reply::kGeneralFailure;
}

enum class Kind { Socks, HttpConnect, HttpForward };

class Session {
 public:
  Session(Service& svc, const MixedInbound& in, tcp::socket s)
      : svc_(svc), in_(in), client_(std::move(s)), tagText_(fmt::format("inbound/mixed[{}]", in.tag)) {
    conn_.id = connectionId();
    conn_.start = std::chrono::steady_clock::now();
  }

  asio::awaitable<void> run();

 private:
  void log(Level l, std::string_view tag, std::string_view message) { Logger::instance().log(l, conn_, tag, message); }
  // Appends what the client sends next; false at its end or on an error.
  asio::awaitable<bool> readMore(std::error_code& ec);
  asio::awaitable<bool> handshake();
  asio::awaitable<bool> socksHandshake();
  asio::awaitable<bool> httpHandshake();
  asio::awaitable<bool> sniffFirstBytes(std::chrono::milliseconds limit);
  asio::awaitable<bool> replySuccess();
  asio::awaitable<void> replyFailure(uint8_t socksCode, int httpCode, std::string_view reason);
  asio::awaitable<bool> sendFirstPayload(Stream& upstream, VlessStream* vless);
  asio::awaitable<void> write(std::span<const uint8_t> bytes) {
    std::error_code ec;
    co_await client_.writeAll(bytes, ec);
  }

  Service& svc_;
  const MixedInbound& in_;
  TcpStream client_;
  std::string tagText_;
  std::string source_;
  ConnTag conn_;
  Kind kind_ = Kind::Socks;
  Destination dst_;
  std::vector<uint8_t> pending_;  // client bytes read but not yet sent on
  bool replied_ = false;
  std::vector<IpAddr> resolved_;
  std::string sniffedProtocol_;
  std::string sniffedDomain_;
};

asio::awaitable<bool> Session::readMore(std::error_code& ec) {
  uint8_t buf[4096];
  size_t n = co_await client_.socket().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  pending_.insert(pending_.end(), buf, buf + n);
  co_return true;
}

asio::awaitable<bool> Session::handshake() {
  auto ex = co_await asio::this_coro::executor;
  Deadline deadline(ex, svc_.timeouts().handshake, [this] { client_.close(); });
  std::error_code ec;
  if (!co_await readMore(ec)) {
    if (deadline.expired()) {
      log(Level::Error, tagText_, fmt::format("process connection from {}: handshake: i/o timeout", source_));
    } else if (ec == asio::error::eof) {
      log(Level::Debug, tagText_, fmt::format("process connection from {}: closed before a request", source_));
    } else {
      log(Level::Error, tagText_, fmt::format("process connection from {}: {}", source_, ec.message()));
    }
    co_return false;
  }
  bool ok = false;
  const uint8_t first = pending_[0];
  if (first == 0x05) {
    kind_ = Kind::Socks;
    ok = co_await socksHandshake();
  } else if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) {
    ok = co_await httpHandshake();
  } else {
    log(Level::Error, tagText_, fmt::format("process connection from {}: unknown protocol (first byte 0x{:02x})", source_, first));
    co_return false;
  }
  if (!ok && deadline.expired()) log(Level::Error, tagText_, fmt::format("process connection from {}: handshake: i/o timeout", source_));
  co_return ok;
}

asio::awaitable<bool> Session::socksHandshake() {
  std::error_code ec;
  socks5::Greeting g;
  for (;;) {
    g = socks5::parseGreeting(pending_);
    if (g.status != socks5::Status::NeedMore) break;
    if (!co_await readMore(ec)) co_return false;
  }
  if (g.status == socks5::Status::Bad) {
    log(Level::Error, tagText_, fmt::format("process connection from {}: socks5: malformed greeting", source_));
    co_return false;
  }
  if (!g.noAuthOffered) {
    static constexpr uint8_t kNoAcceptable[] = {0x05, 0xff};
    co_await write(kNoAcceptable);
    log(Level::Error, tagText_, fmt::format("process connection from {}: socks5: no acceptable authentication method", source_));
    co_return false;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(g.used));
  static constexpr uint8_t kNoAuth[] = {0x05, 0x00};
  co_await client_.writeAll(kNoAuth, ec);
  if (ec) co_return false;
  socks5::Request r;
  for (;;) {
    r = socks5::parseRequest(pending_);
    if (r.status != socks5::Status::NeedMore) break;
    if (!co_await readMore(ec)) co_return false;
  }
  if (r.status == socks5::Status::Bad) {
    if (r.failureReply) co_await write(socks5::encodeReply(*r.failureReply));
    const char* why = r.failureReply == socks5::reply::kCommandNotSupported       ? "command not supported"
                      : r.failureReply == socks5::reply::kAddressTypeNotSupported ? "address type not supported"
                                                                                  : "malformed request";
    log(Level::Error, tagText_, fmt::format("process connection from {}: socks5: {}", source_, why));
    co_return false;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(r.used));
  dst_ = std::move(r.destination);
  co_return true;
}

asio::awaitable<bool> Session::httpHandshake() {
  std::error_code ec;
  http::HeadResult head;
  for (;;) {
    head = http::parseHead(std::string_view(reinterpret_cast<const char*>(pending_.data()), pending_.size()));
    if (head.status != http::Status::NeedMore) break;
    if (!co_await readMore(ec)) co_return false;
  }
  std::string error = head.error;
  http::ProxyResult req;
  if (head.status == http::Status::Done) {
    req = http::interpret(head.head);
    error = req.error;
  }
  if (head.status == http::Status::Bad || !req.ok) {
    const std::string reply = http::statusReply(400, "Bad Request");
    co_await write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    log(Level::Error, tagText_, fmt::format("process connection from {}: http: {}", source_, error));
    co_return false;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(head.used));
  dst_ = std::move(req.request.destination);
  if (req.request.connect) {
    kind_ = Kind::HttpConnect;
  } else {
    kind_ = Kind::HttpForward;
    const auto& fh = req.request.forwardHead;
    pending_.insert(pending_.begin(), fh.begin(), fh.end());
  }
  co_return true;
}

asio::awaitable<bool> Session::sniffFirstBytes(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto result = sniff::any(pending_);
  if (result.status == sniff::Status::NeedMore) {
    Deadline deadline(ex, limit, [this] {
      std::error_code ignored;
      client_.socket().cancel(ignored);
    });
    std::error_code ec;
    while (result.status == sniff::Status::NeedMore && pending_.size() < kSniffLimit) {
      if (!co_await readMore(ec)) {
        if (deadline.expired()) break;  // nothing recognisable in time: route without it
        if (ec != asio::error::eof) log(Level::Error, tagText_, fmt::format("read from {}: {}", source_, ec.message()));
        else log(Level::Debug, tagText_, fmt::format("{} closed before sending anything", source_));
        co_return false;
      }
      result = sniff::any(pending_);
    }
  }
  if (result.status == sniff::Status::Found) {
    if (Logger::instance().enabled(Level::Debug)) {
      log(Level::Debug, "router", fmt::format("sniffed protocol: {}, domain: {}", result.protocol, result.domain));
    }
    sniffedProtocol_ = result.protocol;
    sniffedDomain_ = result.domain;
  }
  co_return true;
}

asio::awaitable<bool> Session::replySuccess() {
  if (replied_) co_return true;
  replied_ = true;
  std::error_code ec;
  if (kind_ == Kind::Socks) {
    co_await client_.writeAll(socks5::encodeReply(socks5::reply::kSucceeded), ec);
  } else if (kind_ == Kind::HttpConnect) {
    static constexpr std::string_view kOk = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await client_.writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kOk.data()), kOk.size()), ec);
  }
  co_return !ec;
}

asio::awaitable<void> Session::replyFailure(uint8_t socksCode, int httpCode, std::string_view reason) {
  if (replied_) co_return;
  replied_ = true;
  if (kind_ == Kind::Socks) {
    co_await write(socks5::encodeReply(socksCode));
  } else {
    const std::string reply = http::statusReply(httpCode, reason);
    co_await write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  }
}

asio::awaitable<bool> Session::sendFirstPayload(Stream& upstream, VlessStream* vless) {
  std::error_code ec;
  if (!pending_.empty()) {
    co_await upstream.writeAll(pending_, ec);
    pending_.clear();
    pending_.shrink_to_fit();
    co_return !ec;
  }
  if (!vless) co_return true;
  // The header should travel with the client's first bytes, but a client that waits for the
  // server to speak first must not stall the connection: after a short wait it goes alone.
  {
    auto ex = co_await asio::this_coro::executor;
    Deadline deadline(ex, svc_.timeouts().firstPayload, [this] {
      std::error_code ignored;
      client_.socket().cancel(ignored);
    });
    co_await client_.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !deadline.expired()) {
      if (!co_await readMore(ec) && ec != asio::error::eof) co_return false;
    }
  }
  if (!pending_.empty()) {
    co_await upstream.writeAll(pending_, ec);
    pending_.clear();
  } else {
    co_await vless->flushHeader(ec);
  }
  co_return !ec;
}

asio::awaitable<void> Session::run() {
  std::error_code ec;
  auto remote = client_.socket().remote_endpoint(ec);
  source_ = ec ? std::string("unknown") : endpointText(remote);
  log(Level::Info, tagText_, fmt::format("inbound connection from {}", source_));
  if (!co_await handshake()) co_return;
  const std::string dstText = dst_.str();
  log(Level::Info, tagText_, fmt::format("inbound connection to {}", dstText));

  // Routing, with sniff and resolve done as the rules ask.
  const Config& cfg = svc_.config();
  RouteInput input;
  input.inbound = in_.tag;
  if (dst_.isName()) input.domain = dst_.name;
  else input.ips.push_back(*dst_.ip);
  bool sniffed = false;
  size_t at = 0;
  RouteStep step;
  for (;;) {
    step = nextStep(cfg.route, input, at);
    if (step.kind == RouteStep::Kind::Sniff) {
      if (sniffed) continue;
      sniffed = true;
      // A name needs no sniffing to be routed. An address does, and the client only sends
      // its first bytes once told the connection stands: reply first, then listen.
      if (pending_.empty() && dst_.isName()) continue;
      if (pending_.empty() && !co_await replySuccess()) co_return;
      if (!co_await sniffFirstBytes(cfg.route.rules[step.rule].sniffTimeout)) co_return;
      if (!sniffedProtocol_.empty()) input.protocol = sniffedProtocol_;
      if (!dst_.isName() && !sniffedDomain_.empty()) input.domain = sniffedDomain_;
      continue;
    }
    if (step.kind == RouteStep::Kind::Resolve) {
      if (!dst_.isName() || !resolved_.empty()) continue;
      const RouteRule& rule = cfg.route.rules[step.rule];
      auto found = co_await lookup(dst_.name, rule.resolveStrategy.value_or(cfg.dns.strategy), svc_.timeouts().lookup);
      if (found.addresses.empty()) {
        // The name stays; address rules simply do not see one.
        log(Level::Error, "dns", fmt::format("lookup failed for {}: {}", dst_.name, found.error));
        continue;
      }
      std::string list;
      for (const auto& ip : found.addresses) {
        if (!list.empty()) list += ' ';
        list += ip.str();
      }
      log(Level::Info, "dns", fmt::format("lookup succeed for {}: {}", dst_.name, list));
      resolved_ = found.addresses;
      input.ips = found.addresses;
      continue;
    }
    break;
  }
  if (step.kind == RouteStep::Kind::Reject || step.kind == RouteStep::Kind::HijackDns) {
    const bool dns = step.kind == RouteStep::Kind::HijackDns;
    log(Level::Info, "router", fmt::format("{} connection to {} (rule {})", dns ? "hijack-dns: no DNS on a mixed inbound, closed" : "rejected", dstText, step.rule));
    co_await replyFailure(socks5::reply::kNotAllowed, 403, "Forbidden");
    co_return;
  }
  const OutboundRuntime& out = svc_.outbounds()[step.outbound];
  const std::string outText = fmt::format("outbound/{}[{}]", out.config.typeName, out.config.tag);
  if (Logger::instance().enabled(Level::Debug)) {
    log(Level::Debug, "router", step.kind == RouteStep::Kind::Final ? fmt::format("no rule matched, final => {}", outText)
                                                                     : fmt::format("rule {} => {}", step.rule, outText));
  }
  if (out.config.type == OutboundConfig::Type::Block) {
    log(Level::Info, outText, fmt::format("blocked connection to {}", dstText));
    co_await replyFailure(socks5::reply::kNotAllowed, 403, "Forbidden");
    co_return;
  }
  log(Level::Info, outText, fmt::format("outbound connection to {}", dstText));
  std::string error;
  auto upstream = co_await openStream(out, dst_, resolved_, cfg.dns.strategy, svc_.timeouts(), error, ec);
  if (!upstream) {
    log(Level::Error, "connection", fmt::format("open connection to {} using {}: {}", dstText, outText, error));
    co_await replyFailure(socksCodeFor(ec), 502, "Bad Gateway");
    co_return;
  }
  auto* vless = out.config.type == OutboundConfig::Type::Vless ? static_cast<VlessStream*>(upstream.get()) : nullptr;
  if (!co_await replySuccess()) co_return;
  if (!co_await sendFirstPayload(*upstream, vless)) {
    log(Level::Error, "connection", fmt::format("open connection to {} using {}: write: {}", dstText, outText, "connection closed"));
    co_return;
  }
  RelayResult r = co_await relay(client_, *upstream, RelayOptions{.pipes = &svc_.pipes()});
  if (vless && !vless->answered() && r.downEndedFirst) {
    const std::error_code& e = r.downError;
    log(Level::Error, "connection",
        fmt::format("open connection to {} using {}: {}", dstText, outText,
                    e && e != asio::error::eof ? fmt::format("vless response: {}", e.message())
                                               : std::string("the server closed the connection without a response (wrong id, or the target refused)")));
    co_return;
  }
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

}  // namespace

asio::awaitable<void> serveMixed(Service& service, const MixedInbound& inbound, tcp::socket socket) {
  try {
    Session session(service, inbound, std::move(socket));
    co_await session.run();
  } catch (const std::exception& e) {
    // Nothing here is meant to throw; if something does, only this connection ends.
    Logger::instance().log(Level::Error, fmt::format("inbound/mixed[{}]", inbound.tag), fmt::format("connection ended: {}", e.what()));
  }
}

}  // namespace vlm::core
