/*
 * Turns an outbound's settings and a destination into a ready stream or packet connection,
 * choosing by the outbound's type. Direct dials the destination itself, and Hysteria 2 asks its
 * shared client. The remaining case connects to the configured server through connectServer and
 * wraps that stream in VLESS, so the destination travels only inside the request header. The
 * coroutines hold their parameters by reference across suspensions, so the caller must keep the
 * outbound, destination, address list, timeouts and error variables alive until they finish.
 */
#include "outbound/open.hpp"

#include <chrono>

#include <fmt/format.h>

#include "net/asio_address.hpp"
#include "tls/openssl_client.hpp"
#include "net/socket_mark.hpp"
#include "dial/dial.hpp"
#include "outbound/packet_conn.hpp"
#include "outbound/vless_codec.hpp"
#include "outbound/vless_stream.hpp"
#include "quic/hysteria2.hpp"
#include "reality/reality.hpp"
#include "tls13/stream.hpp"

namespace vlm::core {

namespace {

// The VLESS server's stream: TCP, then TLS or Reality as the outbound says.
asio::awaitable<std::unique_ptr<Stream>> connectServer(const OutboundRuntime& o, Strategy strategy, const Timeouts& t,
                                                       std::string& error, std::error_code& ec) {
  auto server = makeDestination(o.config.server, o.config.serverPort);
  // The address list is empty because `resolved` in the callers belongs to the destination, while
  // this dial goes to the proxy server.
  auto d = co_await dialTcp(*server, strategy, {}, t.dial);
  if (!d.socket) {
    error = d.error;
    ec = d.ec;
    co_return nullptr;
  }
  std::unique_ptr<Stream> inner;
  // Reality and uTLS differ only in how the handshake options are made; both then run through
  // Tls13Stream. This branch is tested first, so it wins over `o.tls` if both are set.
  if (o.reality || o.ownTls) {
    std::expected<tls13::HandshakeOptions, std::string> hs;
    if (o.reality) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      hs = reality::prepare(*o.reality, static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
    } else if (auto plain = tls13::chromeHandshake(o.ownTlsName, o.config.tls.alpn, o.ownTlsCheck)) {
      hs = std::move(*plain);
    } else {
      hs = std::unexpected(std::string("tls: no X25519 key"));
    }
    // Both ways of preparing options report failure here, before any handshake byte is sent.
    // Returning destroys `d`, which closes the TCP socket.
    if (!hs) {
      error = hs.error();
      ec = asio::error::connection_aborted;
      co_return nullptr;
    }
    // The socket and options are moved away, so neither may be used below. The failure arrives as
    // text only, hence the general error code set next.
    inner = co_await tls13::Tls13Stream::connect(std::move(*d.socket), std::move(*hs), t.tls, error);
    if (!inner) {
      ec = asio::error::connection_aborted;
      co_return nullptr;
    }
  } else if (o.tls) {
    inner = co_await TlsStream::connect(std::move(*d.socket), *o.tls, t.tls, error);
    if (!inner) {
      ec = asio::error::connection_aborted;
      co_return nullptr;
    }
  } else {
    inner = std::make_unique<TcpStream>(std::move(*d.socket));
  }
  co_return inner;
}

}  // namespace

asio::awaitable<std::unique_ptr<Stream>> openStream(const OutboundRuntime& o, const Destination& dst,
                                                    const std::vector<IpAddr>& resolved, Strategy strategy,
                                                    const Timeouts& t, std::string& error, std::error_code& ec) {
  // Only a direct outbound uses `resolved`; the proxied ones pass the destination on as it was
  // given.
  if (o.config.type == OutboundConfig::Type::Direct) {
    auto d = co_await dialTcp(dst, strategy, resolved, t.dial);
    if (!d.socket) {
      error = d.error;
      ec = d.ec;
      co_return nullptr;
    }
    co_return std::make_unique<TcpStream>(std::move(*d.socket));
  }
  if (o.config.type == OutboundConfig::Type::Hysteria2) {
    // The two limits are joined into one for the whole opening: with the defaults, 10 s + 10 s =
    // 20 s.
    auto s = co_await o.hysteria2->openTcp(dst, t.dial + t.tls, error);
    if (!s) ec = asio::error::connection_refused;
    co_return s;
  }
  auto inner = co_await connectServer(o, strategy, t, error, ec);
  if (!inner) co_return nullptr;
  // Success means the server was reached, not the destination: the request has only been encoded
  // and leaves with the first write.
  co_return std::make_unique<VlessStream>(std::move(inner), vless::encodeRequest(o.config.uuid, dst));
}

asio::awaitable<std::unique_ptr<PacketConn>> openPacket(const OutboundRuntime& o, const Destination& dst,
                                                        const std::vector<IpAddr>& resolved, Strategy strategy,
                                                        const Timeouts& t, std::string& error, std::error_code& ec) {
  if (o.config.type == OutboundConfig::Type::Direct) {
    // No connection is dialled for UDP, so the shorter lookup limit applies (5 s by default,
    // against 10 s for a dial).
    auto found = co_await addressesOf(dst, strategy, resolved, t.lookup);
    if (found.addresses.empty()) {
      error = fmt::format("dial udp {}: {}", dst.str(), found.error);
      ec = found.ec;
      co_return nullptr;
    }
    // Only the first address is used. Connecting a UDP socket sends nothing, so it cannot show
    // whether the peer answers and give a reason to try the next.
    const IpAddr ip = found.addresses.front();
    asio::ip::udp::endpoint ep(toAsio(ip), dst.port);
    asio::ip::udp::socket socket(co_await asio::this_coro::executor);
    socket.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so `ec` keeps the first error. Preparation
    // comes before connect() because connect() is where the kernel picks the route.
    if (!ec) ec = prepareOutbound(socket.native_handle(), ip);
    if (!ec) socket.connect(ep, ec);
    if (ec) {
      error = fmt::format("dial udp {}: {}", Destination{.ip = ip, .port = dst.port}.str(), ec.message());
      co_return nullptr;
    }
    co_return std::make_unique<UdpPacketConn>(std::move(socket));
  }
  if (o.config.type == OutboundConfig::Type::Hysteria2) {
    auto p = co_await o.hysteria2->openUdp(dst, t.dial + t.tls, error);
    if (!p) ec = asio::error::connection_refused;
    co_return p;
  }
  auto inner = co_await connectServer(o, strategy, t, error, ec);
  if (!inner) co_return nullptr;
  // Command::Udp in the header tells the server to expect length-framed datagrams, which
  // FramedPacketConn writes and parses. The header leaves together with the first datagram.
  co_return std::make_unique<FramedPacketConn>(
      std::make_unique<VlessStream>(std::move(inner), vless::encodeRequest(o.config.uuid, dst, vless::Command::Udp)));
}

}  // namespace vlm::core
