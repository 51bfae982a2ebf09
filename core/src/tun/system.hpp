// Linux only: the TUN interface and the policy routing that sends the machine's traffic into
// it. Routing works by firewall mark: one rule per address family, "not fwmark kMark lookup
// kTable", sends every unmarked packet to the table that holds the interface's default route;
// the core marks its own outbound sockets (see net/socket_mark) so they take the main table.
// With strict routing the table also holds an unreachable default: while the interface is
// gone and the rules are not (a core stopping or killed), traffic stops instead of leaking.
// What was added is removed by removeRoutes(): at a clean stop, at the next start in case the
// core was killed, and by the watchdog when the core dies any other way — except under strict
// routing, where a core that dies without its clean stop leaves the block in place (stopping
// rather than leaking holds after a crash too) until `release-routes` lifts it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "config/config.hpp"

namespace vlm::core::tun {

constexpr uint32_t kTable = 7290;
constexpr uint32_t kMark = 0x7290;
constexpr uint32_t kRulePriority = 7290;

// Whether this process may create interfaces and change routes (CAP_NET_ADMIN in effect).
bool hasNetAdmin();

struct Device {
  int fd = -1;  // non-blocking, one packet per read and write, no packet-info header
  int ifindex = 0;
};

// Creates the interface (it goes away with the descriptor), sets its MTU and addresses and
// brings it up. The error is a line for the log.
std::expected<Device, std::string> openDevice(const TunInbound& in);

// The rules and table routes for auto_route; the error names the step that failed (what was
// added before it stays for removeRoutes).
std::expected<void, std::string> installRoutes(const TunInbound& in, int ifindex);
// Idempotent: removes every rule and table route installRoutes can add, for both families.
// The first error other than "not there" (no right to change routes, say), or none.
std::error_code removeRoutes();

// Forks a small process, out of the core's process group, that waits for the core to end and
// then runs removeRoutes() — unless `keepBlock` (strict routing), when it removes nothing: a
// clean stop has removed everything already, and after any other end the unreachable routes
// keep traffic from leaving unproxied. An earlier core's guard still cleaning up is waited
// for first (up to 3 s). Call before any thread or descriptor worth keeping private exists.
void startWatchdog(bool keepBlock);

}  // namespace vlm::core::tun
