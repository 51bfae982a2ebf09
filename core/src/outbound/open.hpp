// Opening a connection through an outbound, for any inbound: the dial, the TLS or Reality
// handshake and the protocol's request, each within the outbound's time limits. On failure
// the result is null, `error` holds the text for the log and `ec` the error a SOCKS reply
// can name. A VLESS stream comes back as a VlessStream whose header waits for the first
// payload (or flushHeader()).
#pragma once

#include <asio.hpp>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "net/address.hpp"
#include "net/packet.hpp"
#include "net/stream.hpp"
#include "outbound/outbound.hpp"

namespace vlm::core {

// `resolved`: addresses a resolve rule already found for a named destination (direct only).
asio::awaitable<std::unique_ptr<Stream>> openStream(const OutboundRuntime& o, const Destination& dst,
                                                    const std::vector<IpAddr>& resolved, Strategy strategy,
                                                    const Timeouts& t, std::string& error, std::error_code& ec);

// A UDP flow to `dst` through a hysteria2 outbound (one session on its shared connection).
// Other outbounds give null with the reason in `error`.
asio::awaitable<std::unique_ptr<PacketConn>> openHysteria2Packet(const OutboundRuntime& o, const Destination& dst, const Timeouts& t,
                                                                 std::string& error, std::error_code& ec);

}  // namespace vlm::core
