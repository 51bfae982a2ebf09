/*
 * Turns text typed by the user into canonical routing targets and keeps them in the saved state. A
 * list text is cut into pieces, each piece is normalised and the results meet in a set, which is
 * written back sorted, so equal sets give equal text. The list operations also keep the targets
 * they handle from standing in both lists. Every state operation hands a small edit to
 * changeState, which does the loading, locking and saving.
 */
#include "legacy/rules.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "net/ip.hpp"
#include "net/public_suffix.hpp"
#include "net/url.hpp"

namespace vlm {
namespace {

// Strips dots as well as blanks at both ends, so "example.com." and "example.com" become one
// target.
std::string_view trimHostPunctuation(std::string_view s) {
  auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '.'; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<net::IpAddr> parseBareIp(std::string_view s) { return net::parseIp(s); }

}  // namespace

std::vector<std::string> splitDomains(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs one step past the end so that the last piece, which has no separator after it,
  // is cut too: "a.com, b.com" gives two pieces.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != ',' && text[i] != ';') continue;
    std::string_view piece = text::trimSpace(text.substr(start, i - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  return out;
}

std::string normalizeRuleTarget(std::string_view input) {
  std::string lowered = text::toLower(input);
  std::string_view trimmed = text::trimSpace(lowered);
  if (trimmed.empty()) return {};

  // A bare IPv6 address is no URL authority (its colons would read as a port); it is a target
  // in its own right, as it is in a bracketed URL.
  if (trimmed.find(':') != std::string_view::npos && trimmed.find("://") == std::string_view::npos) {
    // Text with a colon that is no IPv6 address, such as "example.com:8080", falls through to the
    // authority reading below.
    if (auto ip = net::parseIPv6(trimmed)) return net::ipText(*ip);
  }

  // Without a scheme the text reads as the authority of a made-up one, so that "host:port"
  // and "user@host" give their host.
  std::string work;
  if (trimmed.find("://") == std::string_view::npos) {
    work.reserve(trimmed.size() + 7);
    work = "rule://";
  }
  work += trimmed;

  std::string scratch;
  std::string_view opaque;
  // A view, so the text it looks into must stay alive until the return copies it.
  std::string_view candidate = work;
  if (auto host = net::urlHostView(work, scratch, &opaque)) {
    std::string_view h = text::trimSpace(*host);
    if (!h.empty()) {
      candidate = h;
    } else if (!opaque.empty()) {
      candidate = opaque;
    }
  }

  candidate = trimHostPunctuation(candidate);
  // Tested after the trimming, and taken off once: "*.example.com." becomes "example.com".
  if (candidate.size() >= 2 && candidate.substr(0, 2) == "*.") candidate.remove_prefix(2);
  if (candidate.empty()) return {};

  // Addresses are recognised before the domain step, which would otherwise treat them as names.
  if (auto ip = parseBareIp(candidate)) return net::ipText(*ip);

  std::string domain = net::registrableDomain(candidate);
  // A name without a registrable domain is kept whole instead of being dropped.
  if (!domain.empty()) return domain;
  return std::string(candidate);
}

RuleSet ruleSetFromText(std::string_view textIn) {
  RuleSet set;
  for (const auto& piece : splitDomains(textIn)) {
    std::string target = normalizeRuleTarget(piece);
    if (!target.empty()) set.insert(std::move(target));
  }
  return set;
}

std::string ruleTextFromSet(const RuleSet& set) {
  // Views into the set suffice for sorting, as the set does not change meanwhile.
  std::vector<std::string_view> sorted(set.begin(), set.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += '\n';
    out += sorted[i];
  }
  return out;
}

std::pair<std::string, std::string> normalizeExclusiveRuleTexts(std::string_view proxyText, std::string_view directText) {
  RuleSet proxy = ruleSetFromText(proxyText);
  RuleSet direct = ruleSetFromText(directText);
  // Direct wins over proxy when both name a target.
  for (const auto& t : direct) proxy.erase(t);
  return {ruleTextFromSet(proxy), ruleTextFromSet(direct)};
}

StateChange SaveRuleTexts(LegacyApp& app, std::string_view proxyText, std::string_view directText) {
  auto [proxy, direct] = normalizeExclusiveRuleTexts(proxyText, directText);
  return changeState(app, [&](AppState& s) -> Result<> {
    s.ProxyDomains = std::move(proxy);
    s.DirectDomains = std::move(direct);
    return {};
  });
}

StateChange SetDomainRoute(LegacyApp& app, std::string_view targetText, std::string_view routeText) {
  std::string target = normalizeRuleTarget(targetText);
  std::string route = text::toLower(text::trimSpace(routeText));
  return changeState(app, [&](AppState& s) -> Result<> {
    // Checked inside the edit, so that a refusal still answers with the loaded record.
    if (target.empty()) return fail("domain is empty");
    // The stored texts are normalised again on each change, not only the new target.
    RuleSet proxy = ruleSetFromText(s.ProxyDomains);
    RuleSet direct = ruleSetFromText(s.DirectDomains);
    if (route == "proxy") {
      proxy.insert(target);
      direct.erase(target);
    } else if (route == "direct") {
      direct.insert(target);
      proxy.erase(target);
    } else {
      return fail("unknown route");
    }
    s.ProxyDomains = ruleTextFromSet(proxy);
    s.DirectDomains = ruleTextFromSet(direct);
    return {};
  });
}

StateChange SetProxyAllApps(LegacyApp& app, bool enabled) {
  return changeState(app, [&](AppState& s) -> Result<> {
    s.ProxyAllApps = enabled;
    return {};
  });
}

StateChange SetRoutingMode(LegacyApp& app, std::string_view mode) {
  return changeState(app, [&](AppState& s) -> Result<> {
    // Compared exactly, unlike the route above, which is trimmed and lower-cased first.
    if (mode != "rule_v4" && mode != "global") return fail("unknown routing mode");
    s.Mode = std::string(mode);
    return {};
  });
}

}  // namespace vlm
