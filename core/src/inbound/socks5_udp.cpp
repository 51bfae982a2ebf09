/*
 * Gives one SOCKS5 client a UDP socket on the local address of its TCP control connection and
 * relays datagrams through a UdpFlows until one of three loops ends. The receive loop filters by
 * sender, strips the SOCKS5 header and hands the payload to the flows, which answer through a
 * callback that puts a header back on and sends from the same socket. The second loop waits for
 * the control connection to end, the third expires idle flows. All of them work on locals of one
 * coroutine.
 */
#include "inbound/socks5_udp.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <optional>
#include <vector>

#include "inbound/socks5.hpp"
#include "inbound/udp_flows.hpp"
#include "net/asio_address.hpp"
#include "service/service.hpp"

namespace vlm::core {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;

// Sets how late an idle flow may go: with kIdle at 60 s and a sweep every 10 s, it ends some 60 to
// 70 s after its last datagram.
constexpr std::chrono::seconds kSweepEvery{10};

}  // namespace

asio::awaitable<void> serveUdpAssociation(Service& svc, const std::string& inboundTag, const std::string& logTag, const ConnTag& conn,
                                          TcpStream& control, const Destination& requested) {
  auto ex = co_await asio::this_coro::executor;
  auto log = [&conn](Level l, std::string_view tag, std::string_view message) { Logger::instance().log(l, conn, tag, message); };
  std::error_code ec;
  // From here each step runs only if the one before it succeeded, so the single check of ec below
  // covers them all and logs the first error.
  const auto local = control.socket().local_endpoint(ec);
  const auto peer = ec ? asio::ip::tcp::endpoint() : control.socket().remote_endpoint(ec);
  udp::socket socket(ex);
  if (!ec) socket.open(local.address().is_v6() ? udp::v6() : udp::v4(), ec);
  // Port 0 lets the system pick a free port; local_endpoint then reads it back for the reply.
  if (!ec) socket.bind(udp::endpoint(local.address(), 0), ec);
  const auto bound = ec ? udp::endpoint() : socket.local_endpoint(ec);
  if (ec) {
    log(Level::Error, logTag, fmt::format("udp association: {}", ec.message()));
    co_await control.writeAll(socks5::encodeReply(socks5::reply::kGeneralFailure), ec);
    co_return;
  }
  co_await control.writeAll(socks5::encodeReply(socks5::reply::kSucceeded, fromAsio(bound.address()), bound.port()), ec);
  if (ec) co_return;
  const IpAddr client = fromAsio(peer.address());
  log(Level::Info, logTag, fmt::format("udp association for {} at {}", Destination{.ip = client, .port = peer.port()}.str(),
                                       Destination{.ip = fromAsio(bound.address()), .port = bound.port()}.str()));
  // The control connection's address is the client's. What the request names is not relied
  // on: clients put their own port there, 0, or (some) the first target, and a client behind
  // NAT does not know its port anyway. The first datagram from that address fixes the port.
  (void)requested;
  std::optional<uint16_t> clientPort;

  // The callback holds the socket by reference, so flows.stop() has to come before the socket is
  // closed. A failed send is ignored and the answer is simply lost, as UDP allows.
  UdpFlows flows(svc, inboundTag, logTag, [&socket](const UdpSource& to, const Destination& from, std::span<const uint8_t> payload) {
    std::vector<uint8_t> datagram = socks5::encodeUdpHeader(from);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    std::error_code ignored;
    socket.send_to(asio::buffer(datagram), udp::endpoint(toAsio(to.ip), to.port), 0, ignored);
  });

  auto receive = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      udp::endpoint sender;
      std::error_code rec;
      const size_t n = co_await socket.async_receive_from(asio::buffer(buf), sender, asio::redirect_error(asio::use_awaitable, rec));
      if (rec == asio::error::connection_refused) continue;  // an ICMP error for an earlier answer
      if (rec) co_return;
      // Anyone else who finds the port is not this client.
      if (fromAsio(sender.address()) != client || (clientPort && sender.port() != *clientPort)) continue;
      // Set before the header is parsed, so a first datagram that is then dropped still fixes the
      // port.
      if (!clientPort) clientPort = sender.port();
      const auto h = socks5::parseUdpHeader(std::span<const uint8_t>(buf.data(), n));
      if (h.status != socks5::Status::Done || h.fragment != 0) continue;
      // The header's length is h.used. For an IPv4 target it is 10 bytes, so a datagram of 110
      // bytes yields a payload of 100.
      flows.onDatagram(UdpSource{client, sender.port()}, h.destination,
                       std::vector<uint8_t>(buf.begin() + static_cast<long>(h.used), buf.begin() + static_cast<long>(n)));
    }
  };
  auto watchControl = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(512);
    std::error_code cec;
    while (!cec) co_await control.read(buf, cec);  // nothing is expected; its end ends all
  };
  auto sweep = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ex);
    for (;;) {
      timer.expires_after(kSweepEvery);
      std::error_code tec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, tec));
      if (tec) co_return;
      flows.sweep();
    }
  };
  // The first loop to return cancels the other two, and execution goes on once all three have
  // finished, so none of them touches the flows or the socket during the teardown below.
  co_await (receive() || watchControl() || sweep());
  flows.stop();
  socket.close(ec);
  log(Level::Debug, logTag, "udp association ended with its control connection");
}

}  // namespace vlm::core
