// The firewall mark the core's own outbound sockets carry while a TUN inbound routes the
// machine's traffic into itself: policy routing sends marked packets out the normal way.
// Zero (the default) marks nothing. Set once at start, before any connection.
#pragma once

#include <cstdint>
#include <system_error>

namespace vlm::core {

void setOutboundMark(uint32_t mark);
uint32_t outboundMark();
// Marks the socket when a mark is set; the error when the kernel refuses.
std::error_code markSocket(int fd);

}  // namespace vlm::core
