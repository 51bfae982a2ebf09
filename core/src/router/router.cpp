/*
 * Tests what is known of a connection against the route rules in order and turns the first match
 * into a step for the caller. The only state between calls is the caller's position, so a sniffed
 * protocol or resolved addresses added in between are seen by the rules further on.
 */
#include "router/router.hpp"

#include <algorithm>

namespace vlm::core {
namespace {

bool domainMatches(const RouteRule& r, const std::string& domain) {
  if (domain.empty()) return false;
  if (r.domain.count(domain)) return true;
  if (r.domainSuffix.empty() && r.dotSuffix.empty()) return false;
  // Walk the name's own suffixes at label boundaries: "a.b.c" asks "a.b.c", "b.c", "c".
  if (r.domainSuffix.count(domain)) return true;
  // For "a.b.c" the tails are "b.c" and "c". `dotSuffix` is looked up with tails only, so its
  // entry "b.c" matches "a.b.c" but not "b.c" itself.
  for (size_t dot = domain.find('.'); dot != std::string::npos; dot = domain.find('.', dot + 1)) {
    std::string tail = domain.substr(dot + 1);
    if (r.domainSuffix.count(tail) || r.dotSuffix.count(tail)) return true;
  }
  return false;
}

bool ipMatches(const RouteRule& r, const std::vector<IpAddr>& ips) {
  for (const auto& ip : ips) {
    if (r.ipIsPrivate && ip.isPrivate()) return true;
    if (r.ipCidr && r.ipCidr->contains(ip)) return true;
  }
  return false;
}

}  // namespace

bool ruleMatches(const RouteRule& r, const RouteInput& in) {
  if (!r.inbound.empty() && std::find(r.inbound.begin(), r.inbound.end(), in.inbound) == r.inbound.end()) return false;
  if (!r.protocol.empty() && std::find(r.protocol.begin(), r.protocol.end(), in.protocol) == r.protocol.end()) return false;
  // With neither a name nor addresses, a rule that has destination fields fails here; a rule with
  // no matchers at all matches everything.
  if (r.hasDestinationMatcher() && !domainMatches(r, in.domain) && !ipMatches(r, in.ips)) return false;
  return true;
}

RouteStep nextStep(const RouteConfig& route, const RouteInput& in, size_t& from) {
  while (from < route.rules.size()) {
    // Moved on before the test, so a returned sniff or resolve rule is not met again.
    const size_t i = from++;
    const RouteRule& r = route.rules[i];
    if (!ruleMatches(r, in)) continue;
    switch (r.action) {
      case RuleAction::Sniff: return {RouteStep::Kind::Sniff, i, 0};
      case RuleAction::Resolve: return {RouteStep::Kind::Resolve, i, 0};
      case RuleAction::Route: return {RouteStep::Kind::Route, i, r.outbound};
      case RuleAction::HijackDns: return {RouteStep::Kind::HijackDns, i, 0};
      case RuleAction::Reject: return {RouteStep::Kind::Reject, i, 0};
    }
  }
  return {RouteStep::Kind::Final, 0, route.final};
}

}  // namespace vlm::core
