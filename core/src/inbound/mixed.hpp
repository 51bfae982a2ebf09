// One connection on a mixed inbound: SOCKS5 or HTTP told apart by the first byte, then
// routing, the outbound, the reply and the relay. Each connection ends on its own — a
// malformed request, a failed outbound or a time-out closes that connection with a log line
// and nothing else.
#pragma once

#include <asio.hpp>

#include "config/config.hpp"

namespace vlm::core {

class Service;

asio::awaitable<void> serveMixed(Service& service, const MixedInbound& inbound, asio::ip::tcp::socket socket);

}  // namespace vlm::core
