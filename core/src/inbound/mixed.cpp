/*
 * Serves one accepted client connection from its first byte to the end of its relay. The handshake
 * reads a SOCKS5 or HTTP request and leaves a destination plus any bytes the client sent beyond
 * it; the route walk then picks the way out, calling back to sniff those bytes if a rule asks. All
 * steps share pending_, which holds client data not yet passed on, and replied_, which keeps the
 * client from being answered twice. A UDP association leaves this path right after the handshake.
 */
#include "inbound/mixed.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "inbound/http_proxy.hpp"
#include "inbound/socks5.hpp"
#include "inbound/socks5_udp.hpp"
#include "log/log.hpp"
#include "net/deadline.hpp"
#include "net/stream.hpp"
#include "dial/dial.hpp"
#include "outbound/open.hpp"
#include "outbound/vless_stream.hpp"
#include "relay/relay.hpp"
#include "router/router.hpp"
#include "service/route_walk.hpp"
#include "service/service.hpp"
#include "sniff/sniff.hpp"

namespace vlm::core {
namespace {

using asio::ip::tcp;

// Sniffing looks at no more than this; a ClientHello or request head fits well inside.
constexpr size_t kSniffLimit = 64 * 1024;

// IPv6 addresses get brackets so that the port stays distinct, as in "[::1]:1080".
std::string endpointText(const tcp::endpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

// Translates a connection error into the nearest SOCKS5 reply code. Time-outs and failed name
// lookups have no code of their own and count as host unreachable; whatever is not listed becomes
// a general failure.
uint8_t socksCodeFor(const std::error_code& ec) {
  if (ec == asio::error::connection_refused) return socks5::reply::kConnectionRefused;
  if (ec == asio::error::host_unreachable || ec == asio::error::timed_out || ec == asio::error::host_not_found ||
      ec == asio::error::host_not_found_try_again) {
    return socks5::reply::kHostUnreachable;
  }
  if (ec == asio::error::network_unreachable) return socks5::reply::kNetworkUnreachable;
  return socks5::reply::kGeneralFailure;
}

// Selects the form of the reply. HttpForward gets none on success, because the origin's response
// is itself the answer.
enum class Kind { Socks, HttpConnect, HttpForward };

// State of one client connection, living in serveMixed's coroutine frame while run() is awaited.
// Lambdas made in its methods capture this, so none of them may be kept beyond run().
class Session {
 public:
  Session(Service& svc, const MixedInbound& in, tcp::socket s)
      : svc_(svc), in_(in), client_(std::move(s)), tagText_(fmt::format("inbound/mixed[{}]", in.tag)) {
    conn_ = ConnTag::fresh();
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
  // Drops write errors on purpose: it carries refusals, after which the connection ends anyway.
  // Where the outcome matters, writeAll is called directly with an error code.
  asio::awaitable<void> write(std::span<const uint8_t> bytes) {
    std::error_code ec;
    co_await client_.writeAll(bytes, ec);
  }

  Service& svc_;
  // Held by reference, so the inbound's configuration must outlive the connection.
  const MixedInbound& in_;
  TcpStream client_;
  std::string tagText_;
  std::string source_;
  ConnTag conn_;
  Kind kind_ = Kind::Socks;
  Destination dst_;
  std::vector<uint8_t> pending_;  // client bytes read but not yet sent on
  // Set before a reply is written, by success and failure alike; from then on neither sends
  // another.
  bool replied_ = false;
  bool udpAssociation_ = false;
  std::string sniffedProtocol_;
  std::string sniffedDomain_;
};

// Takes whatever one read delivers, up to 4096 bytes, and adds it to the end of pending_. A clean
// close by the client also returns false, with ec set to eof, so callers that care must look at
// ec.
asio::awaitable<bool> Session::readMore(std::error_code& ec) {
  uint8_t buf[4096];
  size_t n = co_await client_.socket().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  pending_.insert(pending_.end(), buf, buf + n);
  co_return true;
}

asio::awaitable<bool> Session::handshake() {
  auto ex = co_await asio::this_coro::executor;
  // One limit spans the whole handshake, including the reads in the SOCKS and HTTP parts; it does
  // not restart with each read. Closing the client makes a waiting read fail, and expired() then
  // tells a time-out from a real socket error.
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
  // A successful read delivers at least one byte, so pending_ is not empty here.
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
  // The two handshakes return false without a log line when a read fails, so a time-out inside
  // them is reported here.
  if (!ok && deadline.expired()) log(Level::Error, tagText_, fmt::format("process connection from {}: handshake: i/o timeout", source_));
  co_return ok;
}

asio::awaitable<bool> Session::socksHandshake() {
  std::error_code ec;
  socks5::Greeting g;
  for (;;) {
    g = socks5::parseGreeting(pending_);
    // Parsing comes before reading, since the greeting may already be complete from the first read
    // in handshake().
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
  // Only the greeting is removed. A client may send its request without waiting for the answer,
  // and those bytes must remain for parseRequest below.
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
    // No reply code is set when the request does not start with the SOCKS version; the connection
    // then closes without an answer.
    if (r.failureReply) co_await write(socks5::encodeReply(*r.failureReply));
    const char* why = r.failureReply == socks5::reply::kCommandNotSupported       ? "command not supported"
                      : r.failureReply == socks5::reply::kAddressTypeNotSupported ? "address type not supported"
                                                                                  : "malformed request";
    log(Level::Error, tagText_, fmt::format("process connection from {}: socks5: {}", source_, why));
    co_return false;
  }
  // What is left in pending_ now is payload the client sent early, which belongs to the
  // destination.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(r.used));
  dst_ = std::move(r.destination);
  // For an association dst_ is not a target but the address the client expects to send from.
  udpAssociation_ = r.command == socks5::kUdpAssociate;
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
  // A head that failed to parse never reached interpret(), so error still holds the parser's text;
  // otherwise it holds interpret()'s.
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
    // The rewritten head takes the place of the one just erased, ahead of any body bytes already
    // read, so pending_ is exactly what the origin should receive first.
    pending_.insert(pending_.begin(), fh.begin(), fh.end());
  }
  co_return true;
}

// Tries to recognise protocol and host in pending_, reading more only while the sniffers ask for
// it. Bytes stay in pending_ for the outbound. Returns false only when the client is gone; finding
// nothing is still true, with the sniffed fields left as they were.
asio::awaitable<bool> Session::sniffFirstBytes(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto result = sniff::any(pending_);
  if (result.status == sniff::Status::NeedMore) {
    // Cancels the read instead of closing the socket, because a client that is merely silent must
    // still be routed and relayed.
    Deadline deadline(ex, limit, [this] {
      std::error_code ignored;
      client_.socket().cancel(ignored);
    });
    std::error_code ec;
    // The size is checked before each read, so pending_ can pass the limit by less than one
    // 4096-byte read.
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
    sniffedProtocol_ = result.protocol;
    sniffedDomain_ = result.domain;
  }
  co_return true;
}

// May run twice, first from sniffing and later from the connect hook; the second call writes
// nothing and returns true. For HttpForward it sends nothing even the first time.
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

// Once success has been announced, the client takes further bytes as tunnel data, so a late
// failure stays silent.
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

asio::awaitable<void> Session::run() {
  std::error_code ec;
  auto remote = client_.socket().remote_endpoint(ec);
  // Set before the handshake, whose log lines use it; a client that has already gone is logged as
  // "unknown".
  source_ = ec ? std::string("unknown") : endpointText(remote);
  log(Level::Info, tagText_, fmt::format("inbound connection from {}", source_));
  if (!co_await handshake()) co_return;
  if (udpAssociation_) {
    co_await serveUdpAssociation(svc_, in_.tag, tagText_, conn_, client_, dst_);
    co_return;
  }
  const std::string dstText = dst_.str();
  log(Level::Info, tagText_, fmt::format("inbound connection to {}", dstText));

  // Routing, with sniff and resolve done as the rules ask.
  SniffFn sniff = [this](std::chrono::milliseconds limit) -> asio::awaitable<std::optional<Sniffed>> {
    // A name needs no sniffing to be routed. An address does, and the client only sends its
    // first bytes once told the connection stands: reply first, then listen.
    if (pending_.empty() && dst_.isName()) co_return Sniffed{};
    // Bytes already waiting, such as a forwarded request head, can be sniffed without an early
    // success reply, which leaves a real failure reply possible if the connection fails later.
    if (pending_.empty()) {
      if (!co_await replySuccess()) co_return std::nullopt;
    }
    // An empty optional means that the client cannot be served any further, unlike an empty
    // Sniffed, which lets routing go on without a hint.
    if (!co_await sniffFirstBytes(limit)) co_return std::nullopt;
    co_return Sniffed{sniffedProtocol_, sniffedDomain_};
  };
  RouteWalk walk = co_await walkRoute(svc_, conn_, in_.tag, dst_, sniff);
  if (walk.aborted) co_return;
  StreamHooks hooks;
  hooks.replySuccess = [this]() -> asio::awaitable<bool> { co_return co_await replySuccess(); };
  hooks.replyFailure = [this](const std::error_code& e) -> asio::awaitable<void> {
    // An error code without a value is answered as a refusal by rule, not as a failed connection:
    // SOCKS code 0x02 or HTTP 403. A refused connection, by contrast, gives SOCKS 0x05 or HTTP
    // 502.
    if (!e) co_await replyFailure(socks5::reply::kNotAllowed, 403, "Forbidden");
    else co_await replyFailure(socksCodeFor(e), 502, "Bad Gateway");
  };
  co_await connectAndRelay(svc_, conn_, client_, dst_, walk, pending_, hooks);
}

}  // namespace

// The socket is taken by value and so lives in the coroutine; service and inbound are references
// and must stay valid until it finishes.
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
