// Rule matching. A rule matches when every matcher group it has matches: `inbound` and
// `protocol` each on their own, and the destination fields (domain, domain_suffix, ip_cidr,
// ip_is_private) together as one OR group. Values inside one field are ORed. Domain matchers
// see the requested or sniffed name; IP matchers see the destination address or, for a name,
// the addresses a resolve action found. The router itself does no I/O: the caller walks the
// rules with next(), performs sniff and resolve itself and walks on.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "net/address.hpp"

namespace vlm::core {

struct RouteInput {
  std::string inbound;
  std::string protocol;       // "tls" / "http" once sniffed, otherwise empty
  std::string domain;         // the requested name, or the sniffed one for an address
  std::vector<IpAddr> ips;    // the destination address, or resolved addresses
};

bool ruleMatches(const RouteRule& rule, const RouteInput& in);

struct RouteStep {
  enum class Kind { Sniff, Resolve, Route, HijackDns, Reject, Final };
  Kind kind = Kind::Final;
  size_t rule = 0;      // the matching rule, unless Final
  size_t outbound = 0;  // Route and Final
};

// The next matching rule at or after `from`; advances `from` past it. Non-final actions
// (sniff, resolve) come back to the caller, which calls next() again.
RouteStep nextStep(const RouteConfig& route, const RouteInput& in, size_t& from);

}  // namespace vlm::core
