// Linux only: the few rtnetlink requests the TUN inbound makes, each a blocking request with
// its acknowledgement read back (a socket time-out of two seconds bounds the wait). Errors
// come back as the kernel's errno. Needs CAP_NET_ADMIN in the network namespace.
#pragma once

#include <cstdint>
#include <system_error>

#include "config/config.hpp"

namespace vlm::core::netlink {

std::error_code addAddress(int ifindex, const IpPrefix& prefix);
// A default route of `family` (AF_INET or AF_INET6) in `table`: through the interface, or,
// with ifindex 0, an unreachable one.
std::error_code addDefaultRoute(int family, uint32_t table, int ifindex, uint32_t metric);
std::error_code deleteDefaultRoute(int family, uint32_t table, int ifindex, uint32_t metric);
// "not fwmark MARK lookup TABLE" at `priority`.
std::error_code addRule(int family, uint32_t priority, uint32_t table, uint32_t mark);
std::error_code deleteRule(int family, uint32_t priority, uint32_t table, uint32_t mark);

}  // namespace vlm::core::netlink
