/*
 * Checks the configuration that buildConfigWithOutbound makes from one outbound, a mode, the
 * user's proxy and direct targets, and the files found on disk. Layout provides the folders and
 * writes the rule sets and address list that steer the result: rule sets come first, the address
 * list is the fallback, and private addresses alone remain if neither is usable. Most tests look
 * at the route rules after the two fixed ones, which rulesAfterCapture checks and strips.
 */
#include "legacy/config_builder.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using testing::TempDir;

// The tag matters: the expected rules, the final route and the remote DNS detour all refer to this
// outbound as "proxy".
const json kOutbound = json::parse(R"({"type": "vless", "tag": "proxy", "server": "line.test", "server_port": 443})");

struct Layout {
  TempDir dir;
  Paths paths{dir / "prog", dir / "data"};
  std::string cwd = dir / "cwd";
  Layout() { (void)files::makeDirs(cwd, 0755); }
  // Makes the folder that holds the file, writes the file and returns its full path for comparison
  // with paths in the configuration. It uses EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  std::string put(const std::string& rel, const std::string& content) {
    (void)files::makeDirs(files::join({dir.path(), rel, ".."}), 0755);
    EXPECT_TRUE(files::writeAtomic(dir / rel, content, 0644));
    return dir / rel;
  }
  json build(std::string_view mode, std::string_view proxy = "", std::string_view direct = "") const {
    return buildConfigWithOutbound(paths, cwd, kOutbound, mode, proxy, direct);
  }
};

// Sniffing has to stand first, since the second rule matches on the protocol. The returned array
// begins at the third rule and keeps its order.
json rulesAfterCapture(const json& config) {
  json rules = config["route"]["rules"];
  EXPECT_EQ(rules[0], json::parse(R"({"action": "sniff", "timeout": "300ms"})"));
  EXPECT_EQ(rules[1], json::parse(R"({"protocol": "dns", "action": "hijack-dns"})"));
  return json(rules.begin() + 2, rules.end());
}

TEST(ConfigBuilderTest, SmartModeWithBothRuleSetsIsExact) {
  Layout l;
  std::string site = l.put("data/rule-set/geosite-cn.srs", "site");
  std::string ip = l.put("prog/rule-set/geoip-cn.srs", "ip");
  l.put("prog/drop_china.json", "1.0.0.0/8\n");  // not read while a rule set exists

  // Arrays compare in order, so this fixes the order of the rules too: the user's proxy and direct
  // targets, then the site and address rule sets, then private addresses.
  json expected = json::parse(R"({
    "log": {"level": "info", "timestamp": true},
    "dns": {
      "servers": [
        {"type": "udp", "tag": "local", "server": "223.5.5.5"},
        {"type": "tls", "tag": "remote", "server": "8.8.8.8", "detour": "proxy"}
      ],
      "rules": [{"rule_set": "geosite-cn", "server": "local"}],
      "strategy": "prefer_ipv4",
      "final": "remote",
      "independent_cache": true
    },
    "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 2080}],
    "outbounds": [
      {"type": "vless", "tag": "proxy", "server": "line.test", "server_port": 443},
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"}
    ],
    "route": {
      "auto_detect_interface": true,
      "default_domain_resolver": {"server": "local"},
      "rule_set": [
        {"type": "local", "tag": "geosite-cn", "format": "binary", "path": "SITE"},
        {"type": "local", "tag": "geoip-cn", "format": "binary", "path": "IP"}
      ],
      "rules": [
        {"action": "sniff", "timeout": "300ms"},
        {"protocol": "dns", "action": "hijack-dns"},
        {"domain": ["example.com"], "domain_suffix": ["example.com"], "outbound": "proxy"},
        {"ip_cidr": ["192.0.2.7/32"], "outbound": "direct"},
        {"rule_set": "geosite-cn", "outbound": "direct"},
        {"rule_set": "geoip-cn", "outbound": "direct"},
        {"ip_is_private": true, "outbound": "direct"}
      ],
      "final": "proxy"
    }
  })");
  // The temporary folder differs from run to run, so SITE and IP are replaced by the real paths.
  expected["route"]["rule_set"][0]["path"] = site;
  expected["route"]["rule_set"][1]["path"] = ip;
  EXPECT_EQ(l.build("rule_v4", "example.com", "192.0.2.7"), expected);
}

TEST(ConfigBuilderTest, SmartModeFallsBackToTheAddressList) {
  Layout l;
  l.put("prog/drop_china.json", "2.0.0.0/8\n10.0.0.0/8\n");
  json config = l.build("rule_v4");
  // On a non-const json, reading a missing key gives null, so this also holds when the builder
  // leaves the key out.
  EXPECT_TRUE(config["route"]["rule_set"].is_null());
  EXPECT_TRUE(config["dns"]["rules"].is_null());
  EXPECT_EQ(rulesAfterCapture(config), json::parse(R"([
    {"action": "resolve", "server": "local", "strategy": "prefer_ipv4"},
    {"ip_cidr": ["10.0.0.0/8", "2.0.0.0/8"], "outbound": "direct"},
    {"ip_is_private": true, "outbound": "direct"}
  ])"));
}

TEST(ConfigBuilderTest, SmartModeWithNothingKeepsOnlyPrivateAddressesDirect) {
  Layout l;
  l.put("prog/rule-set/geosite-cn.srs", "");  // an empty file does not count
  // A list holding just a comment has no usable entry, so neither the resolve step nor an ip_cidr
  // rule appears.
  l.put("prog/drop_china.json", "# no entries\n");
  json config = l.build("rule_v4");
  EXPECT_TRUE(config["route"]["rule_set"].is_null());
  EXPECT_EQ(rulesAfterCapture(config), json::parse(R"([{"ip_is_private": true, "outbound": "direct"}])"));
}

TEST(ConfigBuilderTest, OnlyGeoipPresent) {
  Layout l;
  std::string ip = l.put("cwd/rule-set/geoip-cn.srs", "ip");
  l.put("prog/drop_china.json", "1.0.0.0/8\n");
  json config = l.build("rule_v4");
  ASSERT_EQ(config["route"]["rule_set"].size(), 1u);
  EXPECT_EQ(config["route"]["rule_set"][0]["tag"], "geoip-cn");
  EXPECT_EQ(config["route"]["rule_set"][0]["path"], ip);
  // The DNS rule depends on geosite-cn, which is absent here.
  EXPECT_TRUE(config["dns"]["rules"].is_null());
  EXPECT_EQ(rulesAfterCapture(config), json::parse(R"([
    {"rule_set": "geoip-cn", "outbound": "direct"},
    {"ip_is_private": true, "outbound": "direct"}
  ])"));
}

TEST(ConfigBuilderTest, GlobalModeHasOnlyUserRulesButKeepsDeclarations) {
  Layout l;
  l.put("prog/geosite-cn.srs", "site");
  // Semicolons, commas and line breaks all separate targets, and the empty piece between two
  // commas is skipped. b.example.com becomes a rule for example.com, and *.x.org one for x.org.
  json config = l.build("global", "b.example.com;2001:db8::1,,*.x.org", "example.com\nexample.com\n10.1.2.3");
  // The rule set stays declared because the DNS rule still names it, although no route rule uses
  // it in this mode.
  EXPECT_EQ(config["route"]["rule_set"].size(), 1u);
  EXPECT_EQ(config["dns"]["rules"], json::parse(R"([{"rule_set": "geosite-cn", "server": "local"}])"));
  EXPECT_EQ(config["route"]["final"], "proxy");
  // Pieces keep their order, duplicates included; the IPv6 target gives no rule.
  EXPECT_EQ(rulesAfterCapture(config), json::parse(R"([
    {"domain": ["example.com"], "domain_suffix": ["example.com"], "outbound": "proxy"},
    {"domain": ["x.org"], "domain_suffix": ["x.org"], "outbound": "proxy"},
    {"domain": ["example.com"], "domain_suffix": ["example.com"], "outbound": "direct"},
    {"domain": ["example.com"], "domain_suffix": ["example.com"], "outbound": "direct"},
    {"ip_cidr": ["10.1.2.3/32"], "outbound": "direct"}
  ])"));
}

TEST(ConfigBuilderTest, RuleSetSearchOrder) {
  Layout l;
  EXPECT_EQ(ruleSetPath(l.paths, l.cwd, "geoip-cn.srs"), "");
  // Listed from lowest to highest priority. Earlier files stay on disk, so each new path must win
  // over all those before it.
  const char* places[] = {"cwd/rule-set/geoip-cn.srs", "rule-set/geoip-cn.srs", "prog/geoip-cn.srs",
                          "prog/rule-set/geoip-cn.srs", "data/rule-set/geoip-cn.srs"};
  for (const char* rel : places) {
    std::string path = l.put(rel, "x");
    EXPECT_EQ(ruleSetPath(l.paths, l.cwd, "geoip-cn.srs"), path) << rel;
  }
  // A folder of that name is passed over.
  TempDir other;
  Paths p{other / "prog", other / "data"};
  ASSERT_TRUE(files::makeDirs(other / "data/rule-set/geoip-cn.srs", 0755));
  // The empty result also shows that a working folder that does not exist is simply passed over.
  EXPECT_EQ(ruleSetPath(p, other / "none", "geoip-cn.srs"), "");
}

}  // namespace
}  // namespace vlm
