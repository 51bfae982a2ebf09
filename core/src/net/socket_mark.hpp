// The core's own outbound sockets while a TUN inbound is up: the firewall mark that policy
// routing lets out the normal way, and the interface's own networks, which no such socket may
// reach — through the main table they lead straight back into the interface, where the packet
// would arrive as a new flow, be sent out again, and so on without end. Both are set once at
// start, before any connection. Zero (the default mark) marks nothing.
#pragma once

#include <cstdint>
#include <system_error>
#include <vector>

#include "net/address.hpp"
#include "net/ip_set.hpp"
#include "platform/platform.hpp"

namespace vlm::core {

void setOutboundMark(uint32_t mark);
uint32_t outboundMark();
void setOwnNetworks(IpSet networks);  // finished
// Inside one of the own networks (network and broadcast addresses included); a v4-mapped v6
// address is judged as the v4 address it carries.
bool inOwnNetwork(const IpAddr& ip);
// Readies a socket that is about to reach `to`: refuses an own-network destination
// (network unreachable), else marks the socket when a mark is set (the kernel's error when
// it refuses).
std::error_code prepareOutbound(platform::Socket fd, const IpAddr& to);

}  // namespace vlm::core
