// Configuration verdicts: the shapes the client writes are accepted as written; every
// unsupported feature and unknown field is refused with a reason naming the field.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "platform/platform.hpp"

namespace vlm::core {
namespace {

using json = nlohmann::json;

// Reads a fixture from GOLDEN_DIR afresh on each call, so a test can patch its own copy without
// touching another's. A missing file shows up as an exception: the text stays empty and
// json::parse throws on empty input, which gtest reports as a failure of the test that asked.
json golden(const char* name) {
  std::ifstream in(std::string(GOLDEN_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Besides checking acceptance, this pins down the fixture that other tests patch. Its two inbounds
// and nine rules are why an entry appended with "/-" is reported as inbounds[2] or route.rules[9]
// in the refusal table; a change to connect.json that moves these counts has to be carried into
// those expected texts.
TEST(CoreConfig, AcceptsTheConnectionConfiguration) {
  auto c = parseConfig(golden("connect.json").dump());
  // The check must stop the test, since the lines below read through c and a refused configuration
  // has no value to read. The reason is streamed only when the check fails, so error() is not
  // called on a success.
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->inbounds.size(), 2u);
  EXPECT_EQ(c->inbounds[1].tag, "new-repair-probe");
  EXPECT_EQ(c->inbounds[1].port, 20881);
  ASSERT_EQ(c->outbounds.size(), 3u);
  EXPECT_EQ(c->outbounds[0].type, OutboundConfig::Type::Vless);
  EXPECT_TRUE(c->outbounds[0].tls.enabled);
  // The searched text ends with a line feed, so finding the header is not enough: PEM lines joined
  // without breaks between them would fail here.
  EXPECT_NE(c->outbounds[0].tls.certificatePem.find("-----BEGIN CERTIFICATE-----\n"), std::string::npos);
  // The first pair of hex digits is the first byte, so the UUID is stored in the order it is
  // written.
  EXPECT_EQ(c->outbounds[0].uuid[0], 0x8f);
  ASSERT_EQ(c->route.rules.size(), 9u);
  // Inbounds stay tags in a parsed rule, while the outbound checked further down is a number.
  EXPECT_EQ(c->route.rules[0].inbound, std::vector<std::string>{"new-repair-probe"});
  EXPECT_EQ(c->route.rules[1].action, RuleAction::Sniff);
  EXPECT_EQ(c->route.rules[1].sniffTimeout, std::chrono::milliseconds(300));
  EXPECT_EQ(c->route.rules[2].action, RuleAction::HijackDns);
  EXPECT_EQ(c->route.rules[6].action, RuleAction::Resolve);
  // Outbound tags are resolved while parsing: the rule and route.final hold positions in
  // c->outbounds, here 1 and 0. Reordering outbounds after parsing would therefore redirect
  // traffic. A tag that matches nothing is refused, as the "nope" rows of the table show.
  EXPECT_EQ(c->route.rules[8].outbound, 1u);
  EXPECT_EQ(c->route.final, 0u);
  EXPECT_EQ(c->dns.strategy, Strategy::PreferIPv4);
  EXPECT_TRUE(c->log.timestamp);
}

// Covers what a short configuration leaves out: no rules gives an empty list, final falls back to
// position 0 and the log level to Info.
TEST(CoreConfig, AcceptsTheNodeTestConfigurationWithDefaults) {
  auto c = parseConfig(golden("node_test.json").dump());
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->inbounds.size(), 1u);
  EXPECT_EQ(c->inbounds[0].tag, "mixed");
  // Zero passes the port range check; in the socket convention it asks the system to pick a free
  // port.
  EXPECT_EQ(c->inbounds[0].port, 0);
  EXPECT_TRUE(c->route.rules.empty());
  EXPECT_EQ(c->route.final, 0u);  // the first outbound
  EXPECT_EQ(c->log.level, Level::Info);
}

// The service's hysteria2 outbound as the client wraps it, and one with every field set.
TEST(CoreConfig, AcceptsHysteria2Lines) {
  // patch returns a changed copy. The replacement drops the whole old outbound, its certificate
  // included, so the certificate list starts empty here and is filled in on the next statement
  // from a fresh read of the fixture.
  json doc = golden("connect.json").patch(json::parse(R"([
    {"op":"replace","path":"/outbounds/0","value":{"type":"hysteria2","tag":"proxy","server":"127.0.0.1","server_port":4443,
      "password":"0f3a","tls":{"enabled":true,"server_name":"line.velmora.test","certificate":[]}}}])"));
  // Taking the PEM from the fixture keeps a real certificate in the document; text without one is
  // refused with "no PEM certificate found".
  doc["outbounds"][0]["tls"]["certificate"] = golden("connect.json")["outbounds"][0]["tls"]["certificate"];
  auto c = parseConfig(doc.dump());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->outbounds[0].type, OutboundConfig::Type::Hysteria2);
  EXPECT_EQ(c->outbounds[0].password, "0f3a");
  EXPECT_EQ(c->outbounds[0].serverPort, 4443);
  // Leaving out obfs is legal and shows as an empty password. Naming salamander without a password
  // is a different case, refused in the table.
  EXPECT_TRUE(c->outbounds[0].obfsPassword.empty());

  // The tag stays "proxy" because the second DNS server's detour names it, and a detour to an
  // unknown outbound is an error. The rest of the document is carried over from the first half of
  // the test.
  doc["outbounds"][0] = json::parse(R"({"type":"hysteria2","tag":"proxy","server":"hy.example.com","server_port":443,"password":"p",
    "up_mbps":50,"down_mbps":200,"obfs":{"type":"salamander","password":"salt"},
    "tls":{"enabled":true,"server_name":"hy.example.com","insecure":true,"alpn":["h3"]}})");
  c = parseConfig(doc.dump());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->outbounds[0].upMbps, 50u);
  EXPECT_EQ(c->outbounds[0].downMbps, 200u);
  EXPECT_EQ(c->outbounds[0].obfsPassword, "salt");
  EXPECT_TRUE(c->outbounds[0].tls.insecure);
}

// The patch makes three linked changes: a tun inbound, a rule that names its tag, and a DNS rule.
// The inbound must be known by the time the rule's tag is looked up, or the rule would be refused
// as naming no inbound.
TEST(CoreConfig, AcceptsTheTunInboundOfProxyAllApps) {
  json doc = golden("connect.json").patch(json::parse(R"([{"op":"add","path":"/inbounds/-","value":{"type":"tun","tag":"tun-in",
    "interface_name":"VelmoraNewTun","address":["172.29.0.1/30","fdfe:dcba:9877::1/126"],"auto_route":true,"strict_route":true,
    "stack":"mixed"}},
    {"op":"add","path":"/route/rules/-","value":{"inbound":"tun-in","outbound":"direct"}},
    {"op":"replace","path":"/dns/rules","value":[{"domain_suffix":"cn","server":"local"}]}])"));
  auto c = parseConfig(doc.dump());
  // Asked at run time, so the same test holds on systems with and without TUN support. The
  // refusing branch returns early because c then has no configuration for the later checks.
  if (const auto why = vlm::core::platform::tunUnavailable()) {
    // A system without a TUN driver (Windows, so far) refuses the well-formed entry, saying why.
    ASSERT_FALSE(c);
    // The number is the entry's position in the JSON list, not in a parsed list: the tun is third
    // among the inbounds of the document, hence 2.
    EXPECT_EQ(c.error(), "inbounds[2]: " + *why);
    return;
  }
  ASSERT_TRUE(c) << c.error();
  // The tun goes to c->tuns, so the ordinary inbounds still number two although the document lists
  // three. Code that walks c->inbounds does not meet it.
  EXPECT_EQ(c->inbounds.size(), 2u);
  ASSERT_EQ(c->tuns.size(), 1u);
  const TunInbound& t = c->tuns[0];
  EXPECT_EQ(t.tag, "tun-in");
  EXPECT_EQ(t.interfaceName, "VelmoraNewTun");
  ASSERT_EQ(t.addresses.size(), 2u);
  EXPECT_EQ(t.addresses[0].address.str(), "172.29.0.1");
  EXPECT_EQ(t.addresses[0].length, 30);
  EXPECT_TRUE(t.addresses[1].address.v6);
  EXPECT_EQ(t.addresses[1].length, 126);
  EXPECT_TRUE(t.autoRoute);
  EXPECT_TRUE(t.strictRoute);
  // A tun's tag can be used in a rule like that of another inbound, though it is stored in a
  // separate list. The document gives it as a bare string, and it parses to a list of one.
  EXPECT_EQ(c->route.rules.back().inbound, std::vector<std::string>{"tun-in"});
  ASSERT_EQ(c->dns.rules.size(), 1u);
  // The DNS rule's server is a position in dns.servers, so "local" has become 0.
  EXPECT_EQ(c->dns.rules[0].server, 0u);
  EXPECT_TRUE(c->dns.rules[0].domainSuffix.count("cn"));
  // One DNS rule was asserted above, so this reads servers[1]. Unlike a rule's server, a detour is
  // kept as the outbound's tag.
  EXPECT_EQ(c->dns.servers[c->dns.rules.empty() ? 0 : 1].detour, "proxy");
}

// Checks both ends of the decoded key and the padding of the short id, then two looser spellings
// that must also parse.
TEST(CoreConfig, AcceptsARealityLine) {
  json doc = golden("connect.json").patch(json::parse(R"([
    {"op":"add","path":"/outbounds/0/tls/reality","value":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"0a1b"}},
    {"op":"add","path":"/outbounds/0/tls/utls","value":{"enabled":true,"fingerprint":"chrome"}}])"));
  auto c = parseConfig(doc.dump());
  ASSERT_TRUE(c) << c.error();
  const TlsConfig& t = c->outbounds[0].tls;
  EXPECT_TRUE(t.reality);
  EXPECT_TRUE(t.utls);
  // The key is base64url: "jN" stands for the values 35 and 13, and (35 << 2) | (13 >> 4) is 0x8c.
  // Its 43 characters carry 258 bits, enough for 32 bytes with two bits to spare, so testing byte
  // 31 as well catches a decoder that loses the incomplete last group.
  EXPECT_EQ(t.realityPublicKey[0], 0x8c);
  EXPECT_EQ(t.realityPublicKey[31], 0x2d);
  // Four hex digits give two bytes, and the other six are zero. The bytes are left-aligned:
  // padding in front would yield a different id.
  EXPECT_EQ((std::array<uint8_t, 8>{0x0a, 0x1b, 0, 0, 0, 0, 0, 0}), t.realityShortId);
  // Padding, as some panels print keys, means the same key.
  doc["outbounds"][0]["tls"]["reality"]["public_key"] = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0=";
  // An empty short id is accepted, the lower end of a range that stops at 16 digits, or 8 bytes.
  // The single parse below covers this change and the padded key together.
  doc["outbounds"][0]["tls"]["reality"]["short_id"] = "";
  EXPECT_TRUE(parseConfig(doc.dump()));
}

// One row of the table: a change to the accepted fixture and the text with which it must be
// refused.
struct Refusal {
  // Also becomes the test's name, so two rows must still differ once spaces and punctuation have
  // turned into underscores.
  const char* name;
  const char* patch;  // RFC 6902 patch applied to connect.json
  // The complete message, starting with the path of the offending field and counting list entries
  // from 0.
  const char* reason;
};

class CoreConfigRefusal : public testing::TestWithParam<Refusal> {};

// Starting from a document known to be accepted ties the refusal to the patch rather than to some
// other flaw.
TEST_P(CoreConfigRefusal, NamesTheField) {
  const Refusal& r = GetParam();
  // patch throws when a "replace" or "remove" names a path that is absent. If the fixture loses a
  // field that a row relies on, that row fails loudly instead of testing an unchanged document.
  json doc = golden("connect.json").patch(json::parse(r.patch));
  auto c = parseConfig(doc.dump());
  ASSERT_FALSE(c) << r.name;
  // Compared as a whole, so rewording a message in the parser means editing its row here.
  EXPECT_EQ(c.error(), r.reason);
}

// Several rows sit just past a limit: 42 base64url characters carry 252 bits, thus 31 whole bytes;
// 18 hex digits exceed 16; the 17-character interface name exceeds the 15 that Linux has room for.
// Order matters too: some hysteria2 rows drop the tag "proxy" that a DNS detour names, yet expect
// the outbound's own fault, so outbound fields must be checked before references to them. A single
// value is reported like a list, which is why protocol "quic" gives protocol[0].
INSTANTIATE_TEST_SUITE_P(
    Table, CoreConfigRefusal,
    testing::Values(
        Refusal{"hysteria2 without tls", R"([{"op":"replace","path":"/outbounds/0","value":{"type":"hysteria2","tag":"proxy","server":"127.0.0.1","server_port":1,"password":"x"}}])",
                "outbounds[0].tls: hysteria2 needs tls.enabled"},
        Refusal{"hysteria2 obfs other than salamander", R"([{"op":"replace","path":"/outbounds/0","value":{"type":"hysteria2","server":"h.test","server_port":443,"obfs":{"type":"gost","password":"p"},"tls":{"enabled":true}}}])",
                "outbounds[0].obfs.type: obfs \"gost\" is not supported by this core"},
        Refusal{"hysteria2 salamander without password", R"([{"op":"replace","path":"/outbounds/0","value":{"type":"hysteria2","server":"h.test","server_port":443,"obfs":{"type":"salamander"},"tls":{"enabled":true}}}])",
                "outbounds[0].obfs.password: missing"},
        Refusal{"hysteria2 negative bandwidth", R"([{"op":"replace","path":"/outbounds/0","value":{"type":"hysteria2","server":"h.test","server_port":443,"up_mbps":-5,"tls":{"enabled":true}}}])",
                "outbounds[0].up_mbps: must be a whole number of Mbit/s"},
        Refusal{"hysteria2 port hopping", R"([{"op":"replace","path":"/outbounds/0","value":{"type":"hysteria2","server":"h.test","server_port":443,"server_ports":["2000:3000"],"tls":{"enabled":true}}}])",
                "outbounds[0].server_ports: unknown field"},
        Refusal{"hysteria2 with reality", R"([{"op":"replace","path":"/outbounds/0","value":{"type":"hysteria2","server":"h.test","server_port":443,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"01"}}}}])",
                "outbounds[0].tls.reality: reality with hysteria2 is not supported by this core"},
        Refusal{"tun stack", R"([{"op":"add","path":"/inbounds/-","value":{"type":"tun","tag":"tun-in","interface_name":"VelmoraNewTun","address":["172.29.0.1/30"],"stack":"gvisor"}}])",
                "inbounds[2].stack: stack \"gvisor\" is not supported by this core"},
        Refusal{"tun address without a peer", R"([{"op":"add","path":"/inbounds/-","value":{"type":"tun","address":["172.29.0.1/31"]}}])",
                "inbounds[2].address[0]: \"172.29.0.1/31\" leaves no peer address inside its prefix"},
        Refusal{"tun address at the top", R"([{"op":"add","path":"/inbounds/-","value":{"type":"tun","address":["172.29.0.2/30"]}}])",
                "inbounds[2].address[0]: \"172.29.0.2/30\" leaves no peer address inside its prefix"},
        Refusal{"tun v6 address without a prefix", R"([{"op":"add","path":"/inbounds/-","value":{"type":"tun","address":["fdfe::1"]}}])",
                "inbounds[2].address[0]: \"fdfe::1\" is not an address with a prefix length"},
        Refusal{"tun two v4 addresses", R"([{"op":"add","path":"/inbounds/-","value":{"type":"tun","address":["10.0.0.1/30","10.0.1.1/30"]}}])",
                "inbounds[2].address[1]: a second IPv4 address"},
        Refusal{"tun name too long", R"([{"op":"add","path":"/inbounds/-","value":{"type":"tun","interface_name":"VelmoraNewTunnel1","address":["10.0.0.1/30"]}}])",
                "inbounds[2].interface_name: \"VelmoraNewTunnel1\" is not a usable interface name"},
        Refusal{"tun name with a slash", R"([{"op":"add","path":"/inbounds/-","value":{"type":"tun","interface_name":"a/b","address":["10.0.0.1/30"]}}])",
                "inbounds[2].interface_name: \"a/b\" is not a usable interface name"},
        Refusal{"tun tag taken", R"([{"op":"add","path":"/inbounds/-","value":{"type":"tun","tag":"mixed-in","address":["10.0.0.1/30"]}}])",
                "inbounds[2].tag: duplicate tag \"mixed-in\""},
        Refusal{"reality key not base64url", R"([{"op":"add","path":"/outbounds/0/tls/reality","value":{"enabled":true,"public_key":"k!","short_id":"01"}}])",
                "outbounds[0].tls.reality.public_key: not base64url"},
        Refusal{"reality key of 31 bytes", R"([{"op":"add","path":"/outbounds/0/tls/reality","value":{"enabled":true,"public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","short_id":""}}])",
                "outbounds[0].tls.reality.public_key: not 32 bytes of base64url (decodes to 31 bytes)"},
        Refusal{"reality key missing", R"([{"op":"add","path":"/outbounds/0/tls/reality","value":{"enabled":true,"short_id":"01"}}])",
                "outbounds[0].tls.reality.public_key: missing"},
        Refusal{"short id of 18 digits", R"([{"op":"add","path":"/outbounds/0/tls/reality","value":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"0123456789abcdef01"}}])",
                "outbounds[0].tls.reality.short_id: 18 hex digits, at most 16 allowed"},
        Refusal{"short id odd", R"([{"op":"add","path":"/outbounds/0/tls/reality","value":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"abc"}}])",
                "outbounds[0].tls.reality.short_id: an odd number of hex digits"},
        Refusal{"short id not hex", R"([{"op":"add","path":"/outbounds/0/tls/reality","value":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"zz"}}])",
                "outbounds[0].tls.reality.short_id: not hex"},
        Refusal{"reality without tls", R"([{"op":"replace","path":"/outbounds/0/tls/enabled","value":false},{"op":"add","path":"/outbounds/0/tls/reality","value":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"}}])",
                "outbounds[0].tls.reality: needs tls.enabled"},
        Refusal{"unknown reality field", R"([{"op":"add","path":"/outbounds/0/tls/reality","value":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","spider_x":"/"}}])",
                "outbounds[0].tls.reality.spider_x: unknown field"},
        Refusal{"utls fingerprint not built", R"([{"op":"add","path":"/outbounds/0/tls/utls","value":{"enabled":true,"fingerprint":"firefox"}}])",
                "outbounds[0].tls.utls.fingerprint: uTLS fingerprint \"firefox\" is not supported by this core"},
        Refusal{"flow", R"([{"op":"replace","path":"/outbounds/0/flow","value":"xtls-rprx-vision"}])",
                "outbounds[0].flow: flow \"xtls-rprx-vision\" is not supported by this core"},
        Refusal{"rule set declared", R"([{"op":"replace","path":"/route/rule_set","value":[{"type":"local","tag":"geosite-cn","format":"binary","path":"/x/geosite-cn.srs"}]}])",
                "route.rule_set[0]: rule set \"geosite-cn\" (binary) is not supported by this core"},
        Refusal{"rule uses rule set", R"([{"op":"add","path":"/route/rules/-","value":{"rule_set":"geoip-cn","outbound":"direct"}}])",
                "route.rules[9].rule_set: a binary rule set is not supported by this core"},
        Refusal{"dns rule uses rule set", R"([{"op":"replace","path":"/dns/rules","value":[{"rule_set":"geosite-cn","server":"local"}]}])",
                "dns.rules[0].rule_set: a binary rule set is not supported by this core"},
        Refusal{"unknown top level", R"([{"op":"add","path":"/experimental","value":{}}])", "experimental: unknown field"},
        Refusal{"unknown inbound field", R"([{"op":"add","path":"/inbounds/0/sniff","value":true}])", "inbounds[0].sniff: unknown field"},
        Refusal{"unknown tls field", R"([{"op":"add","path":"/outbounds/0/tls/min_version","value":"1.3"}])", "outbounds[0].tls.min_version: unknown field"},
        Refusal{"unknown rule field", R"([{"op":"add","path":"/route/rules/3/port","value":[443]}])", "route.rules[3].port: unknown field"},
        Refusal{"field of another action", R"([{"op":"add","path":"/route/rules/1/outbound","value":"proxy"}])", "route.rules[1].outbound: unknown field"},
        Refusal{"unknown action", R"([{"op":"add","path":"/route/rules/-","value":{"action":"route-options"}}])",
                "route.rules[9].action: action \"route-options\" is not supported by this core"},
        Refusal{"bad uuid", R"([{"op":"replace","path":"/outbounds/0/uuid","value":"not-a-uuid"}])", "outbounds[0].uuid: not a UUID"},
        Refusal{"missing server port", R"([{"op":"remove","path":"/outbounds/0/server_port"}])", "outbounds[0].server_port: missing"},
        Refusal{"port range", R"([{"op":"replace","path":"/inbounds/0/listen_port","value":70000}])", "inbounds[0].listen_port: port 70000 is out of range"},
        Refusal{"listen not an address", R"([{"op":"replace","path":"/inbounds/0/listen","value":"localhost"}])",
                "inbounds[0].listen: \"localhost\" is not an IP address"},
        Refusal{"duplicate inbound tag", R"([{"op":"replace","path":"/inbounds/1/tag","value":"mixed-in"}])", "inbounds[1].tag: duplicate tag \"mixed-in\""},
        Refusal{"final names nothing", R"([{"op":"replace","path":"/route/final","value":"nope"}])", "route.final: outbound \"nope\" not found"},
        Refusal{"rule outbound names nothing", R"([{"op":"replace","path":"/route/rules/8/outbound","value":"nope"}])",
                "route.rules[8].outbound: outbound \"nope\" not found"},
        Refusal{"rule inbound names nothing", R"([{"op":"replace","path":"/route/rules/0/inbound","value":["probe"]}])",
                "route.rules[0].inbound[0]: inbound \"probe\" not found"},
        Refusal{"bad cidr", R"([{"op":"replace","path":"/route/rules/7/ip_cidr/1","value":"300.1.1.0/8"}])",
                "route.rules[7].ip_cidr[1]: \"300.1.1.0/8\" is not an IP network"},
        Refusal{"cidr prefix too long", R"([{"op":"replace","path":"/route/rules/4/ip_cidr/0","value":"10.0.0.0/33"}])",
                "route.rules[4].ip_cidr[0]: \"10.0.0.0/33\" is not an IP network"},
        Refusal{"bad duration", R"([{"op":"replace","path":"/route/rules/1/timeout","value":"fast"}])", "route.rules[1].timeout: \"fast\" is not a duration"},
        Refusal{"nul in server name", R"([{"op":"replace","path":"/outbounds/0/tls/server_name","value":"line.velmora.test\u0000.evil"}])",
                "outbounds[0].tls.server_name: control character in a host name"},
        Refusal{"bad domain", R"([{"op":"replace","path":"/route/rules/3/domain/0","value":"a b.com"}])", "route.rules[3].domain[0]: \"a b.com\" is not a domain name"},
        Refusal{"unknown protocol", R"([{"op":"replace","path":"/route/rules/2/protocol","value":"quic"}])",
                "route.rules[2].protocol[0]: protocol \"quic\" is not supported by this core"},
        Refusal{"certificate lines", R"([{"op":"replace","path":"/outbounds/0/tls/certificate","value":["-----BEGIN CERTIFICATE-----","AAAA","-----END CERTIFICATE-----"]}])",
                "outbounds[0].tls.certificate: no PEM certificate found"},
        Refusal{"log level", R"([{"op":"replace","path":"/log/level","value":"loud"}])", "log.level: unknown level \"loud\""},
        Refusal{"dns detour", R"([{"op":"replace","path":"/dns/servers/1/detour","value":"nope"}])", "dns.servers[1].detour: outbound \"nope\" not found"},
        Refusal{"dns final", R"([{"op":"replace","path":"/dns/final","value":"nope"}])", "dns.final: DNS server \"nope\" not found"},
        Refusal{"dns server type", R"([{"op":"replace","path":"/dns/servers/1/type","value":"https"}])",
                "dns.servers[1].type: DNS server type \"https\" is not supported by this core"},
        Refusal{"resolver", R"([{"op":"replace","path":"/route/default_domain_resolver/server","value":"nope"}])",
                "route.default_domain_resolver.server: DNS server \"nope\" not found"},
        Refusal{"wrong type", R"([{"op":"replace","path":"/log/timestamp","value":"yes"}])", "log.timestamp: must be true or false"}),
    [](const testing::TestParamInfo<Refusal>& i) {
      // gtest accepts only letters, digits and underscores in a parameter's name, so "short id of
      // 18 digits" becomes "short_id_of_18_digits", which can then be used in a test filter.
      std::string n = i.param.name;
      for (char& c : n) {
        // isalnum is undefined for negative values, which a plain char may hold; the cast rules
        // them out.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

// Three depths of wrong input: broken syntax, valid JSON of the wrong kind, and a section of the
// wrong kind. Only the last has a field to name, so the first two messages carry no path.
TEST(CoreConfig, RefusesTextThatIsNotAConfiguration) {
  EXPECT_EQ(parseConfig("{\"log\": ").error(), "not valid JSON");
  EXPECT_EQ(parseConfig("[]").error(), "the top level must be an object");
  EXPECT_EQ(parseConfig(R"({"inbounds": {}})").error(), "inbounds: must be a list");
}

// A file that cannot be read gives an error of its own, with the path and the system's reason, so
// it is not mistaken for a fault in the JSON.
TEST(CoreConfig, LoadNamesTheFile) {
  auto missing = loadConfig("/nonexistent/velmora.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "read config at /nonexistent/velmora.json: No such file or directory");
}

// With no outbounds given, the parser adds one of type Direct, so position 0, the default for
// route.final, has something to refer to.
TEST(CoreConfig, NoOutboundsMeansDirect) {
  auto c = parseConfig(R"({"inbounds":[{"type":"mixed","listen_port":0}]})");
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->outbounds.size(), 1u);
  EXPECT_EQ(c->outbounds[0].type, OutboundConfig::Type::Direct);
  // A missing listen address means loopback, so leaving the field out does not open the proxy to
  // other machines.
  EXPECT_EQ(c->inbounds[0].listen, "127.0.0.1");
}

// Units can be chained and the parts add up: "1m30s" is 60000 + 30000 ms. Fractions of a
// millisecond are cut off, so "1500us" gives 1. A bare number is refused except "0", which is the
// same length in any unit.
TEST(CoreConfig, Durations) {
  struct Case {
    const char* text;
    // Expected milliseconds; nullopt marks text that must be refused.
    std::optional<long long> ms;
  } cases[] = {{"300ms", 300}, {"5s", 5000}, {"1.5s", 1500}, {"1m30s", 90000}, {"2h", 7200000}, {"0", 0},
               {"1500us", 1}, {"", std::nullopt}, {"5", std::nullopt}, {"s", std::nullopt}, {"5x", std::nullopt},
               {"-1s", std::nullopt}, {"1.2.3s", std::nullopt}};
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    // Tests whether a value is present, not whether it is non-zero, so the "0" case still goes to
    // the accepting branch.
    if (c.ms) {
      // A wrongly refused text ends the whole test, because d is read next; a wrongly accepted one
      // below is recorded and the loop goes on.
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->count(), *c.ms) << c.text;
    } else {
      EXPECT_FALSE(d) << c.text;
    }
  }
}

// Both ends of the 16 bytes are checked, so a shift or a dropped byte would show.
TEST(CoreConfig, Uuids) {
  auto u = parseUuid("8f6a5c2e-1b3d-4e7f-9a0b-2c4d6e8f0a1b");
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)[0], 0x8f);
  EXPECT_EQ((*u)[15], 0x1b);
  // The form without hyphens is accepted and must yield the same bytes.
  EXPECT_EQ(parseUuid("8f6a5c2e1b3d4e7f9a0b2c4d6e8f0a1b"), u);
  // In turn: empty text, one digit short, an underscore where the last hyphen belongs, a letter
  // that is not hex, and a leading "+". The last has the right length, and number parsers that
  // allow a sign would read "+f" as 15, so each character has to be checked as a hex digit.
  for (const char* bad : {"", "8f6a5c2e-1b3d-4e7f-9a0b-2c4d6e8f0a1", "8f6a5c2e-1b3d-4e7f-9a0b_2c4d6e8f0a1b",
                          "zf6a5c2e-1b3d-4e7f-9a0b-2c4d6e8f0a1b", "+f6a5c2e1b3d4e7f9a0b2c4d6e8f0a1b"}) {
    EXPECT_FALSE(parseUuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace vlm::core
