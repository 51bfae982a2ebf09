// Rule matching: ORs within a field and across the destination group, ANDs with inbound and
// protocol, suffix boundaries, what IP matchers can see, and the walk through non-final actions.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/config.hpp"
#include "router/router.hpp"

namespace vlm::core {
namespace {

// These tests feed JSON rules through parseConfig, build RouteInput values by hand, and compare
// what the router decides with a fixed expectation. Single rules go straight to ruleMatches, while
// whole rule lists go through nextStep, which resumes from a position the caller holds. That
// position must start at 0 for every new input and be passed back unchanged between steps of one
// walk. Outbounds are checked by index in the configuration built here: direct is 0, block is 1
// and other is 2. Address classification and IpSet are tested on their own, without a
// configuration.
Config configWithRules(const std::string& rules, const std::string& final = "") {
  std::string text = R"({"inbounds":[{"type":"mixed","tag":"mixed-in","listen_port":0},{"type":"mixed","tag":"probe","listen_port":0}],
    "outbounds":[{"type":"direct","tag":"direct"},{"type":"block","tag":"block"},{"type":"direct","tag":"other"}],
    "route":{"rules":)" + rules + (final.empty() ? "" : R"(,"final":")" + final + "\"") + "}}";
  auto c = parseConfig(text);
  // EXPECT rather than ASSERT, because ASSERT returns nothing and cannot be used in a function
  // that returns a value. The error text is read only when the check fails.
  EXPECT_TRUE(c) << c.error();
  // After a failed parse the caller goes on with a default Config, so a test that indexes into the
  // rules has to check their count first.
  return c ? *c : Config{};
}

// The domain is stored exactly as given, with no lowercasing or dot trimming, so a test about
// spellings must normalise the name before calling this.
RouteInput input(std::string inbound, std::string domain, std::vector<std::string> ips = {}, std::string protocol = "") {
  RouteInput in;
  in.inbound = std::move(inbound);
  in.domain = std::move(domain);
  in.protocol = std::move(protocol);
  // The parse result is dereferenced unchecked, so every text here must be a valid address
  // literal.
  for (const auto& t : ips) in.ips.push_back(*IpAddr::parse(t));
  return in;
}

struct MatchCase {
  // One JSON rule object without the enclosing array; the test adds the brackets.
  const char* rule;
  RouteInput in;
  bool matches;
};

TEST(CoreRouter, MatcherSemantics) {
  const MatchCase cases[] = {
      // values within a field are ORed
      {R"({"domain":["a.com","b.com"],"outbound":"block"})", input("mixed-in", "b.com"), true},
      {R"({"domain":["a.com","b.com"],"outbound":"block"})", input("mixed-in", "c.com"), false},
      // the destination group is one OR group
      {R"({"domain":["x.com"],"ip_cidr":["10.0.0.0/8"],"outbound":"block"})", input("mixed-in", "", {"10.1.2.3"}), true},
      {R"({"domain_suffix":["x.com"],"ip_is_private":true,"outbound":"block"})", input("mixed-in", "a.x.com", {"8.8.8.8"}), true},
      {R"({"domain_suffix":["x.com"],"ip_is_private":true,"outbound":"block"})", input("mixed-in", "y.com", {"8.8.8.8"}), false},
      // inbound and protocol are ANDed with it
      {R"({"inbound":["probe"],"domain":["x.com"],"outbound":"block"})", input("mixed-in", "x.com"), false},
      {R"({"inbound":["probe"],"domain":["x.com"],"outbound":"block"})", input("probe", "x.com"), true},
      {R"({"inbound":["probe","mixed-in"],"outbound":"block"})", input("mixed-in", ""), true},
      {R"({"protocol":"tls","domain":["x.com"],"outbound":"block"})", input("mixed-in", "x.com"), false},
      {R"({"protocol":["http","tls"],"domain":["x.com"],"outbound":"block"})", input("mixed-in", "x.com", {}, "tls"), true},
      // suffixes end at label boundaries; a leading dot means subdomains only
      {R"({"domain_suffix":["x.com"],"outbound":"block"})", input("mixed-in", "x.com"), true},
      {R"({"domain_suffix":["x.com"],"outbound":"block"})", input("mixed-in", "deep.a.x.com"), true},
      {R"({"domain_suffix":["x.com"],"outbound":"block"})", input("mixed-in", "ax.com"), false},
      {R"({"domain_suffix":[".x.com"],"outbound":"block"})", input("mixed-in", "x.com"), false},
      {R"({"domain_suffix":[".x.com"],"outbound":"block"})", input("mixed-in", "a.x.com"), true},
      {R"({"domain":["X.COM."],"outbound":"block"})", input("mixed-in", "x.com"), true},
      {R"({"domain_suffix":["localhost.."],"outbound":"block"})", input("mixed-in", "localhost"), true},
      {R"({"domain":["x.com"],"outbound":"block"})", input("mixed-in", "a.x.com"), false},
      // IP matchers see no address for a name that was not resolved
      {R"({"ip_cidr":["0.0.0.0/0"],"outbound":"block"})", input("mixed-in", "x.com"), false},
      {R"({"ip_is_private":true,"outbound":"block"})", input("mixed-in", "localhost"), false},
      {R"({"ip_cidr":["0.0.0.0/0"],"outbound":"block"})", input("mixed-in", "x.com", {"93.184.216.34"}), true},
      {R"({"ip_cidr":["2001:db8::/32"],"outbound":"block"})", input("mixed-in", "", {"2001:db8::1"}), true},
      {R"({"ip_cidr":["2001:db8::/32"],"outbound":"block"})", input("mixed-in", "", {"2001:db9::1"}), false},
      {R"({"ip_cidr":["192.0.2.7"],"outbound":"block"})", input("mixed-in", "", {"192.0.2.7"}), true},
      {R"({"ip_cidr":["192.0.2.7"],"outbound":"block"})", input("mixed-in", "", {"192.0.2.8"}), false},
      // any resolved address may match
      {R"({"ip_cidr":["1.0.1.0/24"],"outbound":"block"})", input("mixed-in", "x.com", {"8.8.8.8", "1.0.1.9"}), true},
      // a rule with no matchers matches everything
      {R"({"outbound":"block"})", input("probe", ""), true},
  };
  for (const auto& c : cases) {
    Config cfg = configWithRules(std::string("[") + c.rule + "]");
    // Stops the test before rules[0] is read from an empty list.
    ASSERT_EQ(cfg.route.rules.size(), 1u) << c.rule;
    EXPECT_EQ(ruleMatches(cfg.route.rules[0], c.in), c.matches) << c.rule << " domain=" << c.in.domain;
  }
}

TEST(CoreRouter, PrivateAddresses) {
  for (const char* ip : {"10.0.0.1", "127.0.0.1", "169.254.1.1", "172.16.0.1", "172.31.255.255", "192.168.1.1", "100.64.0.1",
                         "0.0.0.0", "224.0.0.1", "255.255.255.255", "::1", "::", "fe80::1", "fc00::1", "fd12::1", "ff02::1",
                         "::ffff:192.168.0.1"}) {
    EXPECT_TRUE(IpAddr::parse(ip)->isPrivate()) << ip;
  }
  for (const char* ip : {"8.8.8.8", "172.32.0.1", "11.0.0.1", "223.5.5.5", "2001:4860:4860::8888", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(IpAddr::parse(ip)->isPrivate()) << ip;
  }
}

TEST(CoreRouter, IpSetMergesAndFindsEdges) {
  IpSet s;
  for (const char* c : {"1.0.2.0/23", "1.0.1.0/24", "1.0.0.0/24", "9.9.9.9", "2400:3200::/32"}) ASSERT_TRUE(s.add(c)) << c;
  // Lookups come only after finish(), once all ranges have been added.
  s.finish();
  struct {
    const char* ip;
    bool in;
  } cases[] = {{"0.255.255.255", false}, {"1.0.0.0", true}, {"1.0.3.255", true}, {"1.0.4.0", false}, {"9.9.9.9", true},
               {"9.9.9.10", false},      {"2400:3200::1", true}, {"2400:3201::", false}, {"::1", false}};
  for (const auto& c : cases) EXPECT_EQ(s.contains(*IpAddr::parse(c.ip)), c.in) << c.ip;
  // The whole IPv4 space must include its very last address, where an end kept as last plus one
  // would wrap in 32 bits, and must not spill over into IPv6.
  IpSet all;
  ASSERT_TRUE(all.add("0.0.0.0/0"));
  all.finish();
  EXPECT_TRUE(all.contains(*IpAddr::parse("255.255.255.255")));
  EXPECT_FALSE(all.contains(*IpAddr::parse("::1")));
  for (const char* bad : {"1.2.3.4/", "1.2.3.4/x", "1.2.3/24", "::1/129", "1.2.3.4/-1", ""}) EXPECT_FALSE(s.add(bad)) << bad;
}

TEST(CoreRouter, WalksNonFinalActionsThenRoutes) {
  // Rules are numbered from 0 in this order, and the final outbound is other, index 2.
  Config cfg = configWithRules(R"([
      {"inbound":["probe"],"outbound":"other"},
      {"action":"sniff","timeout":"300ms"},
      {"protocol":"dns","action":"hijack-dns"},
      {"action":"resolve","strategy":"prefer_ipv4"},
      {"ip_is_private":true,"outbound":"block"}])",
                               "other");
  RouteInput in = input("mixed-in", "example.com");
  size_t at = 0;
  // Rule 0 wants the probe inbound and is passed over, so the walk stops at rule 1.
  auto s = nextStep(cfg.route, in, at);
  EXPECT_EQ(s.kind, RouteStep::Kind::Sniff);
  EXPECT_EQ(s.rule, 1u);
  // Continues after rule 1 because the position was kept. No protocol is set, so the dns rule is
  // skipped and rule 3 answers.
  s = nextStep(cfg.route, in, at);
  EXPECT_EQ(s.kind, RouteStep::Kind::Resolve);
  // what the resolve found is seen by the rules after it
  in.ips.push_back(*IpAddr::parse("127.0.0.1"));
  // The loopback address just added makes rule 4 match, giving block, index 1.
  s = nextStep(cfg.route, in, at);
  EXPECT_EQ(s.kind, RouteStep::Kind::Route);
  EXPECT_EQ(s.outbound, 1u);

  // Rule 0 matches at once, so this input is routed without meeting sniff or resolve.
  RouteInput probe = input("probe", "example.com");
  at = 0;
  s = nextStep(cfg.route, probe, at);
  EXPECT_EQ(s.kind, RouteStep::Kind::Route);
  EXPECT_EQ(s.outbound, 2u);

  RouteInput dns = input("mixed-in", "", {"8.8.8.8"}, "dns");
  at = 0;
  EXPECT_EQ(nextStep(cfg.route, dns, at).kind, RouteStep::Kind::Sniff);
  EXPECT_EQ(nextStep(cfg.route, dns, at).kind, RouteStep::Kind::HijackDns);

  // A public address fails rule 4 as well, so the walk runs off the end of the list and yields the
  // final outbound.
  RouteInput publicIp = input("mixed-in", "", {"8.8.8.8"});
  at = 0;
  RouteStep last;
  // Ends only because each call moves the position past the rule it returned.
  do last = nextStep(cfg.route, publicIp, at);
  while (last.kind == RouteStep::Kind::Sniff || last.kind == RouteStep::Kind::Resolve);
  EXPECT_EQ(last.kind, RouteStep::Kind::Final);
  EXPECT_EQ(last.outbound, 2u);
}

std::string printable(std::string_view text) {
  std::string out;
  // The cast matters where char is signed: a byte of 0x80 or more would be negative and be escaped
  // as a control character. A tab comes out as \x09.
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 ? fmt::format("\\x{:02x}", c) : std::string(1, c);
  return out;
}

// A name as a client spells it, through the same parsing the inbounds use, to the rule it
// meets: every spelling of a blocked name is either blocked or refused, never sent on.
TEST(CoreRouter, SpellingsOfABlockedNameAreBlockedOrRefused) {
  // With direct as final, a spelling that slipped past the rule would show up as Final instead of
  // Route to block.
  Config cfg = configWithRules(R"([{"domain_suffix":["localhost"],"outbound":"block"}])", "direct");
  struct {
    // A string_view with an explicit length keeps embedded NUL bytes; a plain C string would end
    // at the first one.
    std::string_view host;
    bool refused;
  } cases[] = {
      {"localhost", false},     {"localhost.", false},      {"LOCALHOST", false},  {"LocalHost.", false},
      {"sub.localhost.", false}, {"localhost..", true},      {"localhost...", true}, {".localhost", true},
      {{"localhost\0", 10}, true}, {{"localhost\0.example.com", 22}, true}, {"localhost\t", true},
  };
  for (const auto& c : cases) {
    const std::string shown = printable(c.host);
    auto d = makeDestination(c.host, 80);
    EXPECT_EQ(!d.has_value(), c.refused) << shown;
    if (!d) continue;
    size_t at = 0;
    // Routes the name makeDestination produced, not the client's spelling, since the rule is
    // matched against that form.
    RouteInput in = input("mixed-in", d->name);
    auto step = nextStep(cfg.route, in, at);
    EXPECT_EQ(step.kind, RouteStep::Kind::Route) << shown << " routed as " << d->name;
    EXPECT_EQ(step.outbound, 1u) << shown;
  }
  // The counterpart: an unrelated name with a trailing dot is accepted and falls through to Final,
  // so the rule does not simply block everything.
  auto other = makeDestination("example.com.", 80);
  ASSERT_TRUE(other);
  size_t at = 0;
  EXPECT_EQ(nextStep(cfg.route, input("mixed-in", other->name), at).kind, RouteStep::Kind::Final);
}

// With no rules and the final key left out of the JSON, the walk ends immediately at index 0,
// direct.
TEST(CoreRouter, EmptyFinalIsTheFirstOutbound) {
  Config cfg = configWithRules("[]");
  size_t at = 0;
  auto s = nextStep(cfg.route, input("mixed-in", "x.com"), at);
  EXPECT_EQ(s.kind, RouteStep::Kind::Final);
  EXPECT_EQ(s.outbound, 0u);
}

}  // namespace
}  // namespace vlm::core
