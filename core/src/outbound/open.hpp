// Opening a connection or a UDP flow through an outbound, for any inbound: the dial, the TLS or Reality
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

// A UDP flow to `dst`: a connected UDP socket for direct (marked like every outbound socket),
// a VLESS UDP request whose stream carries length-framed datagrams, or a Hysteria 2 UDP
// session on the outbound's shared QUIC connection. Block is the caller's
// business (it never asks). Same failure contract as openStream.
asio::awaitable<std::unique_ptr<PacketConn>> openPacket(const OutboundRuntime& o, const Destination& dst,
                                                        const std::vector<IpAddr>& resolved, Strategy strategy,
                                                        const Timeouts& t, std::string& error, std::error_code& ec);

}  // namespace vlm::core
