/*
 * Gathers the route rules in one ordered array and then wraps the DNS, inbound, outbound and route
 * sections around it. Order in that array is priority, since sing-box takes the first route rule
 * that matches: the user's own targets come before the China rules, and what is left falls to the
 * proxy. Each rule-set file is looked up once, and the result decides its declaration, its
 * smart-mode rule and the DNS rule together, so no rule names a set that is not declared.
 */
#include "legacy/config_builder.hpp"

#include <filesystem>

#include "legacy/china_list.hpp"
#include "legacy/rules.hpp"
#include "net/ip.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// When the working folder cannot be read (it was deleted, say), "." keeps the candidate paths
// relative and the search still runs.
std::string currentDir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? std::string(".") : files::fromFsPath(p);
}

// `tag` must be the same text that the "rule_set" fields of the route and DNS rules use.
json ruleSetDeclaration(const char* tag, const std::string& path) {
  return json{{"type", "local"}, {"tag", tag}, {"format", "binary"}, {"path", path}};
}

}  // namespace

void appendManualRouteRule(json& rules, std::string_view target, std::string_view outbound) {
  std::string t = normalizeRuleTarget(target);
  if (t.empty()) return;
  if (auto ip = net::parseIp(t)) {
    // Only IPv4 targets become rules; the core's resolver prefers IPv4 anyway.
    if (!ip->v4) return;
    rules.push_back(json{{"ip_cidr", json::array({t + "/32"})}, {"outbound", outbound}});
    return;
  }
  // In sing-box the two fields are alternatives within one rule: an exact match or a suffix match
  // is enough.
  rules.push_back(json{{"domain", json::array({t})}, {"domain_suffix", json::array({t})}, {"outbound", outbound}});
}

std::string ruleSetPath(const Paths& paths, const std::string& cwd, std::string_view name) {
  const std::string n(name);
  const std::string candidates[] = {
      files::join({paths.dataDir, "rule-set", n}),
      files::join({paths.baseDir, "rule-set", n}),
      files::join({paths.baseDir, n}),
      files::join({paths.baseDir, "..", "rule-set", n}),
      files::join({cwd, "rule-set", n}),
  };
  for (const auto& c : candidates) {
    std::error_code ec;
    auto st = fs::status(files::fsPath(c), ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    auto size = fs::file_size(files::fsPath(c), ec);
    if (ec || size == 0) continue;
    // Normalising works on the text alone: "/opt/app/../rule-set/x.srs" becomes
    // "/opt/rule-set/x.srs". If no absolute form can be had, the candidate is returned as it was
    // written.
    fs::path abs = fs::absolute(files::fsPath(c), ec);
    return ec ? c : files::fromFsPath(abs.lexically_normal());
  }
  return {};
}

json buildConfigWithOutbound(const Paths& paths, const std::string& cwd, const json& outbound, std::string_view mode,
                             std::string_view proxyText, std::string_view directText) {
  json rules = json::array();
  // Sniffing must come first: the DNS rule below needs the detected protocol, and domain rules
  // need a name for connections that arrive with only an address.
  rules.push_back(json{{"action", "sniff"}, {"timeout", "300ms"}});
  rules.push_back(json{{"protocol", "dns"}, {"action", "hijack-dns"}});
  // Proxy targets go in before direct ones, so a target present in both texts is proxied.
  for (const auto& piece : splitDomains(proxyText)) appendManualRouteRule(rules, piece, "proxy");
  for (const auto& piece : splitDomains(directText)) appendManualRouteRule(rules, piece, "direct");

  std::string geosite = ruleSetPath(paths, cwd, "geosite-cn.srs");
  std::string geoip = ruleSetPath(paths, cwd, "geoip-cn.srs");
  json ruleSets = nullptr;
  if (!geosite.empty() || !geoip.empty()) {
    ruleSets = json::array();
    if (!geosite.empty()) ruleSets.push_back(ruleSetDeclaration("geosite-cn", geosite));
    if (!geoip.empty()) ruleSets.push_back(ruleSetDeclaration("geoip-cn", geoip));
  }

  if (mode == "rule_v4") {
    if (!geosite.empty()) rules.push_back(json{{"rule_set", "geosite-cn"}, {"outbound", "direct"}});
    if (!geoip.empty()) rules.push_back(json{{"rule_set", "geoip-cn"}, {"outbound", "direct"}});
    // The address list is a fallback for when both files are missing; with even one of them found
    // it is not read.
    if (geosite.empty() && geoip.empty()) {
      auto china = loadDropChinaCIDRs(paths, cwd);
      if (china && !china->empty()) {
        // "ip_cidr" compares addresses, so a connection known only by its domain must be resolved
        // before the next rule can match it.
        rules.push_back(json{{"action", "resolve"}, {"server", "local"}, {"strategy", "prefer_ipv4"}});
        // The list can hold tens of thousands of networks: move them in rather than copy.
        json::array_t cidrs;
        cidrs.reserve(china->size());
        for (auto& cidr : *china) cidrs.emplace_back(std::move(cidr));
        rules.push_back(json{{"ip_cidr", std::move(cidrs)}, {"outbound", "direct"}});
      }
    }
    rules.push_back(json{{"ip_is_private", true}, {"outbound", "direct"}});
  }

  json dnsRules = nullptr;
  // Not tied to `mode`: with the geosite file present, its domains use the local resolver in
  // global mode as well.
  if (!geosite.empty()) dnsRules = json::array({json{{"rule_set", "geosite-cn"}, {"server", "local"}}});

  json config;
  config["log"] = json{{"level", "info"}, {"timestamp", true}};
  config["dns"] = json{
      {"servers", json::array({json{{"type", "udp"}, {"tag", "local"}, {"server", "223.5.5.5"}},
                               json{{"type", "tls"}, {"tag", "remote"}, {"server", "8.8.8.8"}, {"detour", "proxy"}}})},
      {"rules", std::move(dnsRules)},
      {"strategy", "prefer_ipv4"},
      {"final", "remote"},
      {"independent_cache", true},
  };
  // The connection replaces this inbound with its own; this one only keeps the file valid.
  config["inbounds"] = json::array(
      {json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}}});
  config["outbounds"] =
      json::array({outbound, json{{"type", "direct"}, {"tag", "direct"}}, json{{"type", "block"}, {"tag", "block"}}});
  // Server names are resolved by "local" because "remote" is itself reached through the proxy,
  // whose own address may need resolving first.
  config["route"] = json{
      {"auto_detect_interface", true},
      {"default_domain_resolver", json{{"server", "local"}}},
      {"rule_set", std::move(ruleSets)},
      {"rules", std::move(rules)},
      {"final", "proxy"},
  };
  return config;
}

json buildConfigWithOutbound(const LegacyApp& app, const json& outbound, std::string_view mode,
                             std::string_view proxyText, std::string_view directText) {
  return buildConfigWithOutbound(app.paths(), currentDir(), outbound, mode, proxyText, directText);
}

}  // namespace vlm
