// The user's routing targets: how free text (a host, a URL, a host with a port, a wildcard, an
// address) becomes one canonical target, how a list text becomes a set and back, and the bound
// operations that change the proxy and direct lists in `state.json`. A target is an IP address
// in canonical text form or a lower-case name, as a rule a registrable domain. A rule text is
// targets joined by "\n", sorted by bytes, unique, without a trailing line feed.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "legacy/state_change.hpp"

namespace vlm {

using RuleSet = std::unordered_set<std::string>;

// Pieces between line feeds, commas and semicolons, trimmed, empty ones dropped; order and
// duplicates kept. Spaces inside a piece stay in it.
std::vector<std::string> splitDomains(std::string_view text);

// The canonical target of one piece, or empty. Never fails: text that is not a host name
// still gives whatever the steps make of it.
std::string normalizeRuleTarget(std::string_view text);

RuleSet ruleSetFromText(std::string_view text);
std::string ruleTextFromSet(const RuleSet& set);

// Both lists normalised; a target named in both ends up in the direct list only.
std::pair<std::string, std::string> normalizeExclusiveRuleTexts(std::string_view proxyText,
                                                                std::string_view directText);

// Bound operations of LegacyApp (load-change-save under `mu`).
StateChange SaveRuleTexts(LegacyApp& app, std::string_view proxyText, std::string_view directText);
// Errors: "domain is empty", "unknown route" (nothing saved).
StateChange SetDomainRoute(LegacyApp& app, std::string_view target, std::string_view route);
StateChange SetProxyAllApps(LegacyApp& app, bool enabled);
// Only "rule_v4" and "global" are routing modes; anything else: "unknown routing mode", nothing
// saved. The caller reconnects to apply it, as after the other changes.
StateChange SetRoutingMode(LegacyApp& app, std::string_view mode);

}  // namespace vlm
