/*
 * Turns the JSON configuration text into a Config with its fields checked, stopping at the first
 * fault with a message that starts with the faulty field's path. loadConfig reads the file and
 * hands its text to parseConfig, which parses the JSON and lets parseRoot walk the sections. The
 * helpers below report a fault by throwing Refusal; parseConfig catches it, so callers see a
 * std::expected. Order matters: rules and detours name servers, inbounds and outbounds by tag, so
 * those lists must be complete before the tags are looked up. parseDuration and parseUuid stand
 * apart and answer a malformed text with nullopt.
 */
#include "config/config.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/address.hpp"
#include "config/reality_keys.hpp"
#include "platform/platform.hpp"

namespace vlm::core {
namespace {

// Far above what a client writes (its rules included), far below what would exhaust memory.
constexpr size_t kConfigFileLimit = 64u << 20;
// Handed to the file reader for certificate_path. A certificate written inline is not measured
// against it.
constexpr size_t kCertificateFileLimit = 1u << 20;

using json = nlohmann::json;

// Carries one fault from any depth of the parsers up to parseConfig. It does not derive from
// std::exception, so a handler for that type would not catch it.
struct Refusal {
  // The finished message, path included; whoever catches it adds no position.
  std::string text;
};

// Being noreturn lets a function such as strategy or outboundIndex end on this call without a
// return value. With "dns.final" and "missing" the text becomes "dns.final: missing".
[[noreturn]] void refuse(const std::string& path, std::string_view why) { throw Refusal{fmt::format("{}: {}", path, why)}; }

// An empty path stands for the top level, so its keys read "log" and not ".log"; deeper ones read
// "dns.final".
std::string member(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Counts from zero as the JSON list does: the third DNS rule is "dns.rules[2]".
std::string index(const std::string& path, size_t i) { return fmt::format("{}[{}]", path, i); }

// Null counts as absent: the client writes `"rule_set": null` when it has none.
const json* field(const json& obj, std::string_view key) {
  // On a value that is not an object find gives end(), so the answer is nullptr and not an
  // exception. The pointer returned leads into obj and is good only as long as that document
  // lives.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Parsers call this before they read an object's fields: it proves the value is an object and
// turns a misspelt key into an error instead of a setting silently ignored. A key outside the list
// is refused even when its value is null.
void onlyKeys(const json& obj, const std::string& path, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) refuse(path, "must be an object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) refuse(member(path, it.key()), "unknown field");
  }
}

// Takes the path of the value itself, while optText and optBool take the path of the object around
// it and add the key.
std::string text(const json& v, const std::string& path) {
  if (!v.is_string()) refuse(path, "must be a string");
  return v.get<std::string>();
}

// Absent, null and "" all come back as an empty string, so callers test empty() to find a missing
// field and cannot tell the three apart.
std::string optText(const json& obj, std::string_view key, const std::string& path) {
  const json* v = field(obj, key);
  return v ? text(*v, member(path, key)) : std::string();
}

// Absent or null means false. Nothing is converted: 1 or "true" is refused.
bool optBool(const json& obj, std::string_view key, const std::string& path) {
  const json* v = field(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) refuse(member(path, key), "must be true or false");
  return v->get<bool>();
}

// The range is checked on 64 bits before narrowing; cast first, 65536 would become port 0. Callers
// pass allowZero for a listening port and not for a port to connect to.
uint16_t port(const json& v, const std::string& path, bool allowZero) {
  // A number written with a fraction, even 8080.0, is held as floating point and refused here.
  if (!v.is_number_integer() && !v.is_number_unsigned()) refuse(path, "must be a port number");
  // An unsigned value too big for int64_t turns negative here and so fails the range test below.
  const int64_t p = v.get<int64_t>();
  if (p < (allowZero ? 0 : 1) || p > 65535) refuse(path, fmt::format("port {} is out of range", p));
  return static_cast<uint16_t>(p);
}

// A single string or a list of strings.
std::vector<std::string> listable(const json& v, const std::string& path) {
  // The string "a" and the list ["a"] give the same result. An empty list gives an empty vector,
  // and a caller that needs an entry has to check for that.
  std::vector<std::string> out;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) out.push_back(text(v[i], index(path, i)));
  } else {
    refuse(path, "must be a string or a list of strings");
  }
  return out;
}

// An empty string means the same as "as_is"; the names are matched exactly, upper case included.
Strategy strategy(const json& v, const std::string& path) {
  const std::string s = text(v, path);
  if (s.empty() || s == "as_is") return Strategy::AsIs;
  if (s == "prefer_ipv4") return Strategy::PreferIPv4;
  if (s == "prefer_ipv6") return Strategy::PreferIPv6;
  if (s == "ipv4_only") return Strategy::IPv4Only;
  if (s == "ipv6_only") return Strategy::IPv6Only;
  refuse(path, fmt::format("unknown strategy \"{}\"", s));
}

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char can hold with non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Destinations arrive in canonical form (no trailing dot). A rule written with extra dots
// still means the name the user wrote: matching nothing would let it through.
std::string withoutTrailingDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Only builds the reason; the caller still passes it to refuse with the path. It words what this
// core does not do, where other messages name a malformed value.
std::string notSupported(std::string_view what) { return fmt::format("{} is not supported by this core", what); }

// A level that is absent leaves the default LogOptions was built with.
LogOptions parseLog(const json& v) {
  onlyKeys(v, "log", {"disabled", "level", "timestamp", "output"});
  LogOptions o;
  o.disabled = optBool(v, "disabled", "log");
  if (const json* l = field(v, "level")) {
    auto level = parseLevel(text(*l, "log.level"));
    // Reading the string straight from the JSON cannot fail here, as text has already proved its
    // type.
    if (!level) refuse("log.level", fmt::format("unknown level \"{}\"", l->get<std::string>()));
    o.level = *level;
  }
  o.timestamp = optBool(v, "timestamp", "log");
  o.output = optText(v, "output", "log");
  return o;
}

// Shared by DNS and route rules, so both treat names alike. The sets hold lower-case names without
// outer dots: the suffix ".Example.com" goes into dotSuffix as "example.com", while "example.com"
// goes into suffix. The set chosen is the only trace of the leading dot. Names that become equal
// once normalised merge into one entry.
void domainMatchers(const json& rule, const std::string& path, std::unordered_set<std::string>& domain,
                    std::unordered_set<std::string>& suffix, std::unordered_set<std::string>& dotSuffix) {
  if (const json* d = field(rule, "domain")) {
    auto p = member(path, "domain");
    auto list = listable(*d, p);
    for (size_t i = 0; i < list.size(); ++i) {
      // Normalising comes before the check, so "Example.COM." is judged and stored as
      // "example.com", while the error still quotes what the user wrote.
      std::string name = withoutTrailingDots(lower(list[i]));
      if (!validDomainName(name)) refuse(index(p, i), fmt::format("\"{}\" is not a domain name", list[i]));
      domain.insert(std::move(name));
    }
  }
  if (const json* d = field(rule, "domain_suffix")) {
    auto p = member(path, "domain_suffix");
    auto list = listable(*d, p);
    for (size_t i = 0; i < list.size(); ++i) {
      std::string name = lower(list[i]);
      const bool dot = !name.empty() && name.front() == '.';
      // One leading dot is taken off; a second one stays in the name and goes to the validity
      // check with it.
      if (dot) name.erase(0, 1);
      name = withoutTrailingDots(std::move(name));
      if (!validDomainName(name)) refuse(index(p, i), fmt::format("\"{}\" is not a domain suffix", list[i]));
      (dot ? dotSuffix : suffix).insert(std::move(name));
    }
  }
}

// Servers are read before rules, because a rule keeps the position of its server in d.servers and
// not its tag. That list must not be reordered afterwards. A detour is only stored here, since the
// outbounds are not parsed yet; parseRoot checks it.
DnsConfig parseDns(const json& v) {
  onlyKeys(v, "dns", {"servers", "rules", "strategy", "final", "independent_cache"});
  DnsConfig d;
  if (const json* servers = field(v, "servers")) {
    if (!servers->is_array()) refuse("dns.servers", "must be a list");
    for (size_t i = 0; i < servers->size(); ++i) {
      const std::string p = index("dns.servers", i);
      const json& s = (*servers)[i];
      onlyKeys(s, p, {"type", "tag", "server", "server_port", "detour"});
      DnsServer server;
      server.type = optText(s, "type", p);
      // A missing type arrives here as an empty string and is refused like any other name outside
      // these three.
      if (server.type != "udp" && server.type != "tls" && server.type != "local") {
        refuse(member(p, "type"), notSupported(fmt::format("DNS server type \"{}\"", server.type)));
      }
      server.tag = optText(s, "tag", p);
      if (server.tag.empty()) refuse(member(p, "tag"), "missing");
      // Tags must be unique because rules, "final" and resolvers pick a server by tag alone.
      for (const auto& other : d.servers) {
        if (other.tag == server.tag) refuse(member(p, "tag"), fmt::format("duplicate tag \"{}\"", server.tag));
      }
      server.server = optText(s, "server", p);
      // Only the host is being judged, so 53 merely fills the port argument; the configured port
      // is read below. A "local" server needs no address and skips the check.
      if (server.type != "local" && !makeDestination(server.server, 53)) {
        refuse(member(p, "server"), server.server.empty() ? "missing" : "not an address or name");
      }
      if (const json* sp = field(s, "server_port")) server.port = port(*sp, member(p, "server_port"), false);
      server.detour = optText(s, "detour", p);
      d.servers.push_back(std::move(server));
    }
  }
  // Captures d by reference, so it must not be called before the loop above has filled the server
  // list.
  auto serverExists = [&](const std::string& tag) {
    return std::any_of(d.servers.begin(), d.servers.end(), [&](const DnsServer& s) { return s.tag == tag; });
  };
  if (const json* rules = field(v, "rules")) {
    if (!rules->is_array()) refuse("dns.rules", "must be a list");
    for (size_t i = 0; i < rules->size(); ++i) {
      const std::string p = index("dns.rules", i);
      const json& r = (*rules)[i];
      onlyKeys(r, p, {"domain", "domain_suffix", "rule_set", "server"});
      if (field(r, "rule_set")) refuse(member(p, "rule_set"), notSupported("a binary rule set"));
      DnsRule rule;
      domainMatchers(r, p, rule.domain, rule.domainSuffix, rule.dotSuffix);
      const std::string server = optText(r, "server", p);
      // Servers with an empty tag were refused above, so a rule without a server finds no match
      // and is refused here too.
      if (!serverExists(server)) refuse(member(p, "server"), fmt::format("DNS server \"{}\" not found", server));
      // Turns the tag into a position. The tag is known to exist and to be unique, so exactly one
      // k is stored.
      for (size_t k = 0; k < d.servers.size(); ++k) {
        if (d.servers[k].tag == server) rule.server = k;
      }
      d.rules.push_back(std::move(rule));
    }
  }
  if (const json* s = field(v, "strategy")) d.strategy = strategy(*s, "dns.strategy");
  d.final = optText(v, "final", "dns");
  // An absent "final" is accepted and stays empty; one that is written must name a known server.
  if (!d.final.empty() && !serverExists(d.final)) refuse("dns.final", fmt::format("DNS server \"{}\" not found", d.final));
  d.independentCache = optBool(v, "independent_cache", "dns");
  return d;
}

// The peer address the TUN inbound gives its own connections is the one after the
// interface's address, so the prefix must hold both (and, for v4, not as broadcast).
IpPrefix tunAddress(const std::string& textValue, const std::string& p) {
  // Without a slash find gives npos, so the whole text is parsed as the address, and length keeps
  // its -1, which is refused below: the prefix length is required.
  const auto slash = textValue.find('/');
  std::optional<IpAddr> ip = IpAddr::parse(textValue.substr(0, slash));
  int length = -1;
  if (slash != std::string::npos) {
    const std::string_view digits = std::string_view(textValue).substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // The digits must be used up to the end, so "24x" counts as no length at all.
    if (ec != std::errc() || end != digits.data() + digits.size()) length = -1;
  }
  if (!ip || length < 0 || length > (ip->v6 ? 128 : 32)) refuse(p, fmt::format("\"{}\" is not an address with a prefix length", textValue));
  const int hostBits = (ip->v6 ? 128 : 32) - length;
  // One host bit or none cannot hold both addresses under the v4 rule, and v6 is held to the same
  // limit: /31, /32, /127 and /128 are refused.
  bool room = hostBits >= 2;
  // Shifting a 64-bit value by 64 or more is undefined, so a v6 prefix with that many host bits,
  // such as a /64, keeps the answer from the line above.
  if (room && hostBits < 64) {
    const uint64_t top = (uint64_t{1} << hostBits) - 1;
    const uint64_t host = static_cast<uint64_t>(ip->v6 ? ip->v6Value() : ip->v4Value()) & top;
    // IPv6 has no broadcast address, so there the peer may be the last one: with a /126, host 2
    // gives peer 3 and passes.
    room = host + 1 <= (ip->v6 ? top : top - 1);
  }
  if (!room) refuse(p, fmt::format("\"{}\" leaves no peer address inside its prefix", textValue));
  return IpPrefix{*ip, length};
}

// Accepts at most one address for each IP family and needs at least one in all. Empty names fall
// back to "tun", "tun0" and "mixed" before they are checked, so the defaults pass through the same
// tests as written values.
TunInbound parseTun(const json& v, const std::string& p) {
  onlyKeys(v, p, {"type", "tag", "interface_name", "address", "mtu", "auto_route", "strict_route", "stack"});
  TunInbound t;
  t.tag = optText(v, "tag", p);
  if (t.tag.empty()) t.tag = "tun";
  t.interfaceName = optText(v, "interface_name", p);
  if (t.interfaceName.empty()) t.interfaceName = "tun0";
  // The kernel takes 15 bytes; "/", white space and control bytes break the names it makes.
  if (t.interfaceName.size() > 15 || t.interfaceName == "." || t.interfaceName == ".." ||
      std::any_of(t.interfaceName.begin(), t.interfaceName.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == ':' || c == 0x7f; })) {
    refuse(member(p, "interface_name"), fmt::format("\"{}\" is not a usable interface name", t.interfaceName));
  }
  if (const json* a = field(v, "address")) {
    auto list = listable(*a, member(p, "address"));
    bool v4 = false, v6 = false;
    for (size_t i = 0; i < list.size(); ++i) {
      IpPrefix prefix = tunAddress(list[i], index(member(p, "address"), i));
      // Refers to the flag of this address's own family, so one IPv4 and one IPv6 address go
      // together while a second of either is refused.
      bool& seen = prefix.address.v6 ? v6 : v4;
      if (seen) refuse(index(member(p, "address"), i), fmt::format("a second IPv{} address", prefix.address.v6 ? 6 : 4));
      seen = true;
      t.addresses.push_back(prefix);
    }
  }
  if (t.addresses.empty()) refuse(member(p, "address"), "missing");
  if (const json* m = field(v, "mtu")) {
    if (!m->is_number_integer() && !m->is_number_unsigned()) refuse(member(p, "mtu"), "must be a number");
    const int64_t mtu = m->get<int64_t>();
    // 1280 is the smallest MTU IPv6 allows on a link and 65535 the largest size an IPv4 length
    // field can state. The floor holds for a TUN with only an IPv4 address as well.
    if (mtu < 1280 || mtu > 65535) refuse(member(p, "mtu"), fmt::format("{} is outside 1280 to 65535", mtu));
    t.mtu = static_cast<uint32_t>(mtu);
  }
  t.autoRoute = optBool(v, "auto_route", p);
  t.strictRoute = optBool(v, "strict_route", p);
  t.stack = optText(v, "stack", p);
  if (t.stack.empty()) t.stack = "mixed";
  if (t.stack != "system" && t.stack != "mixed") refuse(member(p, "stack"), notSupported(fmt::format("stack \"{}\"", t.stack)));
  return t;
}

// The type is judged before the keys, so an inbound of another kind is refused for its type and
// not for a field that kind would have. parseRoot sends "tun" entries to parseTun instead.
MixedInbound parseInbound(const json& v, const std::string& p) {
  if (!v.is_object()) refuse(p, "must be an object");
  const std::string type = optText(v, "type", p);
  if (type.empty()) refuse(member(p, "type"), "missing");
  if (type != "mixed") refuse(member(p, "type"), notSupported(type));
  onlyKeys(v, p, {"type", "tag", "listen", "listen_port"});
  MixedInbound in;
  in.tag = optText(v, "tag", p);
  if (in.tag.empty()) in.tag = type;
  // Without a listen address the inbound stays on this machine rather than opening to the network.
  in.listen = optText(v, "listen", p);
  if (in.listen.empty()) in.listen = "127.0.0.1";
  if (!IpAddr::parse(in.listen)) refuse(member(p, "listen"), fmt::format("\"{}\" is not an IP address", in.listen));
  // Zero is allowed here, unlike for server ports. An absent port leaves the default of
  // MixedInbound.
  if (const json* lp = field(v, "listen_port")) in.port = port(*lp, member(p, "listen_port"), true);
  return in;
}

// Asks only whether one certificate can be read from the text; the first one found settles it, and
// neither its dates nor any further certificates are looked at. The BIO reads the string's memory
// in place, so pem must outlive it.
bool holdsCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr;
  // X509_free accepts null, so the failed read needs no branch of its own.
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

// Serves both vless and hysteria2; what only one of them allows is checked by parseOutbound
// afterwards. Most fields are checked even when "enabled" is false, so a fault in a switched-off
// block still refuses the configuration.
TlsConfig parseTls(const json& v, const std::string& p) {
  onlyKeys(v, p, {"enabled", "server_name", "insecure", "alpn", "certificate", "certificate_path", "reality", "utls"});
  TlsConfig t;
  t.enabled = optBool(v, "enabled", p);
  t.serverName = optText(v, "server_name", p);
  // The name goes to OpenSSL as a C string: a NUL would cut what is sent and verified.
  if (std::any_of(t.serverName.begin(), t.serverName.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    refuse(member(p, "server_name"), "control character in a host name");
  }
  t.insecure = optBool(v, "insecure", p);
  if (const json* a = field(v, "alpn")) {
    t.alpn = listable(*a, member(p, "alpn"));
    for (size_t i = 0; i < t.alpn.size(); ++i) {
      // The TLS handshake gives each protocol name a one-byte length and does not allow an empty
      // name.
      if (t.alpn[i].empty() || t.alpn[i].size() > 255) refuse(index(member(p, "alpn"), i), "must be 1 to 255 bytes");
    }
  }
  if (const json* c = field(v, "certificate")) {
    // Either one PEM text or its lines, as the service hands them out.
    auto lines = listable(*c, member(p, "certificate"));
    // Lines come without their endings, and PEM needs its header, body and footer on separate
    // lines, so each entry gets a newline. A text given whole merely gains one at its end.
    for (const auto& l : lines) {
      t.certificatePem += l;
      t.certificatePem += '\n';
    }
    // An empty list leaves an empty text and is refused here as well.
    if (!holdsCertificate(t.certificatePem)) refuse(member(p, "certificate"), "no PEM certificate found");
  }
  t.certificatePath = optText(v, "certificate_path", p);
  if (!t.certificatePath.empty()) {
    // The file is read while the configuration is parsed, so a missing or unusable one is reported
    // now. What was read is dropped after the check; the TlsConfig keeps the path.
    auto pem = platform::readFile(t.certificatePath, kCertificateFileLimit);
    if (!pem) refuse(member(p, "certificate_path"), fmt::format("open {}: {}", t.certificatePath, pem.error()));
    if (!holdsCertificate(*pem)) refuse(member(p, "certificate_path"), "no PEM certificate found");
  }
  if (const json* u = field(v, "utls")) {
    const std::string up = member(p, "utls");
    onlyKeys(*u, up, {"enabled", "fingerprint"});
    t.utls = optBool(*u, "enabled", up);
    t.fingerprint = optText(*u, "fingerprint", up);
    // The fingerprint is judged only when uTLS is on, and an empty one is accepted.
    if (t.utls && !t.fingerprint.empty() && t.fingerprint != "chrome") {
      refuse(member(up, "fingerprint"), notSupported(fmt::format("uTLS fingerprint \"{}\"", t.fingerprint)));
    }
  }
  if (const json* r = field(v, "reality")) {
    const std::string rp = member(p, "reality");
    onlyKeys(*r, rp, {"enabled", "public_key", "short_id"});
    t.reality = optBool(*r, "enabled", rp);
    // The key and short id are read only when REALITY is on, so a disabled block may leave them
    // out. The test of t.enabled below relies on that field having been set at the top.
    if (t.reality) {
      if (!t.enabled) refuse(rp, "needs tls.enabled");
      const std::string key = optText(*r, "public_key", rp);
      if (key.empty()) refuse(member(rp, "public_key"), "missing");
      auto k = parseRealityPublicKey(key);
      if (!k) refuse(member(rp, "public_key"), k.error());
      t.realityPublicKey = *k;
      // An absent short_id goes to the parser as an empty string, and the parser decides whether
      // that is acceptable.
      auto id = parseRealityShortId(optText(*r, "short_id", rp));
      if (!id) refuse(member(rp, "short_id"), id.error());
      t.realityShortId = *id;
    }
  }
  return t;
}

// Both fields are required, and port 0 is refused. The port is read first because makeDestination
// takes host and port together.
void serverAndPort(const json& v, const std::string& p, OutboundConfig& o) {
  o.server = optText(v, "server", p);
  if (o.server.empty()) refuse(member(p, "server"), "missing");
  const json* sp = field(v, "server_port");
  if (!sp) refuse(member(p, "server_port"), "missing");
  o.serverPort = port(*sp, member(p, "server_port"), false);
  if (!makeDestination(o.server, o.serverPort)) refuse(member(p, "server"), "not an address or name");
}

// A bandwidth in Mbit/s: a whole number, absent or null as 0.
uint64_t mbps(const json& obj, std::string_view key, const std::string& p) {
  const json* v = field(obj, key);
  if (!v) return 0;
  // Accepts a whole number from zero up; -1 and 100.0 are both refused. After this test the
  // conversion to uint64_t cannot wrap.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0)) refuse(member(p, key), "must be a whole number of Mbit/s");
  const uint64_t n = v->get<uint64_t>();
  if (n > 1000000) refuse(member(p, key), "must be at most 1000000 Mbit/s");
  return n;
}

// The type decides which keys are allowed, so a field that belongs to another type is refused as
// unknown. An outbound without a tag takes its type name as tag, so two untagged "direct" entries
// collide in the duplicate check of parseRoot.
OutboundConfig parseOutbound(const json& v, const std::string& p) {
  if (!v.is_object()) refuse(p, "must be an object");
  OutboundConfig o;
  o.typeName = optText(v, "type", p);
  if (o.typeName.empty()) refuse(member(p, "type"), "missing");
  o.tag = optText(v, "tag", p);
  if (o.typeName == "direct") {
    o.type = OutboundConfig::Type::Direct;
    onlyKeys(v, p, {"type", "tag"});
  } else if (o.typeName == "block") {
    o.type = OutboundConfig::Type::Block;
    onlyKeys(v, p, {"type", "tag"});
  } else if (o.typeName == "vless") {
    o.type = OutboundConfig::Type::Vless;
    onlyKeys(v, p, {"type", "tag", "server", "server_port", "uuid", "flow", "tls", "network"});
    serverAndPort(v, p, o);
    auto uuid = parseUuid(optText(v, "uuid", p));
    if (!uuid) refuse(member(p, "uuid"), "not a UUID");
    o.uuid = *uuid;
    const std::string flow = optText(v, "flow", p);
    // An empty flow passes as if it were absent; one with a name is refused.
    if (!flow.empty()) refuse(member(p, "flow"), notSupported(fmt::format("flow \"{}\"", flow)));
    const std::string network = optText(v, "network", p);
    if (!network.empty() && network != "tcp") refuse(member(p, "network"), notSupported(fmt::format("network \"{}\"", network)));
    if (const json* t = field(v, "tls")) o.tls = parseTls(*t, member(p, "tls"));
  } else if (o.typeName == "hysteria2") {
    o.type = OutboundConfig::Type::Hysteria2;
    onlyKeys(v, p, {"type", "tag", "server", "server_port", "password", "up_mbps", "down_mbps", "obfs", "tls", "network"});
    serverAndPort(v, p, o);
    o.password = optText(v, "password", p);
    o.upMbps = mbps(v, "up_mbps", p);
    o.downMbps = mbps(v, "down_mbps", p);
    if (const json* ob = field(v, "obfs")) {
      const std::string op = member(p, "obfs");
      onlyKeys(*ob, op, {"type", "password"});
      const std::string type = optText(*ob, "type", op);
      if (!type.empty() && type != "salamander") refuse(member(op, "type"), notSupported(fmt::format("obfs \"{}\"", type)));
      o.obfsPassword = optText(*ob, "password", op);
      // A named type needs a password. Without a type the password is stored as written.
      if (!type.empty() && o.obfsPassword.empty()) refuse(member(op, "password"), "missing");
    }
    const std::string network = optText(v, "network", p);
    if (!network.empty() && network != "tcp" && network != "udp") refuse(member(p, "network"), fmt::format("unknown network \"{}\"", network));
    // QUIC always runs TLS: what the file says about it only shapes the check.
    if (const json* t = field(v, "tls")) o.tls = parseTls(*t, member(p, "tls"));
    if (!o.tls.enabled) refuse(member(p, "tls"), "hysteria2 needs tls.enabled");
    // These two look at the parsed flags, so a "reality" or "utls" block with "enabled" false is
    // accepted.
    if (o.tls.reality) refuse(member(member(p, "tls"), "reality"), notSupported("reality with hysteria2"));
    if (o.tls.utls) refuse(member(member(p, "tls"), "utls"), notSupported("utls with hysteria2"));
  } else {
    refuse(member(p, "type"), notSupported(o.typeName));
  }
  if (o.tag.empty()) o.tag = o.typeName;
  return o;
}

// Returns a position in outs, which callers store in place of the tag, so the list must already be
// complete and keep its order. The path is that of the field holding the reference, so the message
// points there. parseOutbound leaves no tag empty, so an empty one never matches.
size_t outboundIndex(const std::vector<OutboundConfig>& outs, const std::string& tag, const std::string& path) {
  for (size_t i = 0; i < outs.size(); ++i) {
    if (outs[i].tag == tag) return i;
  }
  refuse(path, fmt::format("outbound \"{}\" not found", tag));
}

// Needs the DNS servers and outbounds in c to be parsed already, as tags are looked up in them.
// Each action has its own list of keys: "outbound" in a sniff rule, for example, is refused as
// unknown. The match conditions are read first, the same way for every action, and then what
// belongs to the action.
RouteRule parseRule(const json& v, const std::string& p, const Config& c, const std::vector<std::string>& inboundTags) {
  if (!v.is_object()) refuse(p, "must be an object");
  RouteRule r;
  const std::string action = optText(v, "action", p);
  // A rule without an action is a route rule and therefore needs an outbound.
  if (action.empty() || action == "route") {
    r.action = RuleAction::Route;
    onlyKeys(v, p, {"inbound", "protocol", "domain", "domain_suffix", "ip_cidr", "ip_is_private", "rule_set", "action", "outbound"});
  } else if (action == "sniff") {
    r.action = RuleAction::Sniff;
    onlyKeys(v, p, {"inbound", "protocol", "domain", "domain_suffix", "ip_cidr", "ip_is_private", "rule_set", "action", "timeout", "sniffer"});
  } else if (action == "resolve") {
    r.action = RuleAction::Resolve;
    onlyKeys(v, p, {"inbound", "protocol", "domain", "domain_suffix", "ip_cidr", "ip_is_private", "rule_set", "action", "server", "strategy"});
  } else if (action == "hijack-dns") {
    r.action = RuleAction::HijackDns;
    onlyKeys(v, p, {"inbound", "protocol", "domain", "domain_suffix", "ip_cidr", "ip_is_private", "rule_set", "action"});
  } else if (action == "reject") {
    r.action = RuleAction::Reject;
    onlyKeys(v, p, {"inbound", "protocol", "domain", "domain_suffix", "ip_cidr", "ip_is_private", "rule_set", "action"});
  } else {
    refuse(member(p, "action"), notSupported(fmt::format("action \"{}\"", action)));
  }
  if (field(v, "rule_set")) refuse(member(p, "rule_set"), notSupported("a binary rule set"));
  if (const json* in = field(v, "inbound")) {
    r.inbound = listable(*in, member(p, "inbound"));
    for (size_t i = 0; i < r.inbound.size(); ++i) {
      // A misspelt inbound is refused here; accepted, it would leave a condition that no
      // configured inbound meets.
      if (std::find(inboundTags.begin(), inboundTags.end(), r.inbound[i]) == inboundTags.end()) {
        refuse(index(member(p, "inbound"), i), fmt::format("inbound \"{}\" not found", r.inbound[i]));
      }
    }
  }
  if (const json* pr = field(v, "protocol")) {
    r.protocol = listable(*pr, member(p, "protocol"));
    for (size_t i = 0; i < r.protocol.size(); ++i) {
      const auto& name = r.protocol[i];
      if (name != "tls" && name != "http" && name != "dns") {
        refuse(index(member(p, "protocol"), i), notSupported(fmt::format("protocol \"{}\"", name)));
      }
    }
  }
  domainMatchers(v, p, r.domain, r.domainSuffix, r.dotSuffix);
  if (const json* cidr = field(v, "ip_cidr")) {
    const std::string cp = member(p, "ip_cidr");
    // The China list arrives here: tens of thousands of entries, checked without copies.
    auto set = std::make_shared<IpSet>();
    auto addOne = [&](const json& e, const std::string& ep) {
      // Must come before get_ref, which throws the library's own error on another type, and that
      // error would not name the field.
      if (!e.is_string()) refuse(ep, "must be a string");
      const auto& s = e.get_ref<const std::string&>();
      if (!set->add(s)) refuse(ep, fmt::format("\"{}\" is not an IP network", s));
    };
    if (cidr->is_array()) {
      for (size_t i = 0; i < cidr->size(); ++i) addOne((*cidr)[i], index(cp, i));
    } else {
      addOne(*cidr, cp);
    }
    // Called once, after the last add and before the rule receives the set. An empty list still
    // gives the rule a set, while an absent ip_cidr gives it none.
    set->finish();
    r.ipCidr = std::move(set);
  }
  r.ipIsPrivate = optBool(v, "ip_is_private", p);

  if (r.action == RuleAction::Route) {
    const json* out = field(v, "outbound");
    if (!out) refuse(member(p, "outbound"), "missing");
    // The rule stores the outbound's position. An empty string passes text and is then refused as
    // not found.
    r.outbound = outboundIndex(c.outbounds, text(*out, member(p, "outbound")), member(p, "outbound"));
  } else if (r.action == RuleAction::Sniff) {
    if (const json* t = field(v, "timeout")) {
      auto d = parseDuration(text(*t, member(p, "timeout")));
      if (!d) refuse(member(p, "timeout"), fmt::format("\"{}\" is not a duration", t->get<std::string>()));
      // Clients wait on this with their first bytes held back; longer than a minute is a slip.
      if (*d > std::chrono::minutes(1)) refuse(member(p, "timeout"), "longer than one minute");
      // Exactly "1m" is still accepted. Without a timeout the rule keeps its default.
      r.sniffTimeout = *d;
    }
    if (const json* s = field(v, "sniffer")) {
      auto list = listable(*s, member(p, "sniffer"));
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] != "tls" && list[i] != "http") refuse(index(member(p, "sniffer"), i), notSupported(fmt::format("sniffer \"{}\"", list[i])));
      }
    }
  } else if (r.action == RuleAction::Resolve) {
    if (const json* s = field(v, "strategy")) r.resolveStrategy = strategy(*s, member(p, "strategy"));
    const std::string server = optText(v, "server", p);
    if (!server.empty() && std::none_of(c.dns.servers.begin(), c.dns.servers.end(), [&](const DnsServer& s) { return s.tag == server; })) {
      refuse(member(p, "server"), fmt::format("DNS server \"{}\" not found", server));
    }
  }
  return r;
}

// Must run after DNS, inbounds and outbounds are in c, since the resolver, the rules and "final"
// all refer to them by tag.
void parseRoute(const json& v, Config& c) {
  onlyKeys(v, "route", {"rules", "rule_set", "final", "auto_detect_interface", "default_domain_resolver"});
  if (const json* sets = field(v, "rule_set")) {
    if (!sets->is_array()) refuse("route.rule_set", "must be a list");
    // An empty list is accepted. Otherwise the first entry alone is named, as one is enough to
    // refuse the configuration.
    if (!sets->empty()) {
      const json& first = (*sets)[0];
      std::string what = "a rule set";
      // The lookup with [] on a const object requires the key to exist, so contains has to come
      // first. With tag "ads" and no format the text becomes: rule set "ads" (binary).
      if (first.is_object() && first.contains("tag") && first["tag"].is_string()) {
        what = fmt::format("rule set \"{}\" ({})", first["tag"].get<std::string>(), first.value("format", "binary"));
      }
      refuse("route.rule_set[0]", notSupported(what));
    }
  }
  (void)optBool(v, "auto_detect_interface", "route");
  // May be a bare tag or an object with a tag and a strategy. An object without "server" leaves
  // the tag empty, which matches no DNS server and is refused.
  if (const json* r = field(v, "default_domain_resolver")) {
    std::string server;
    if (r->is_string()) {
      server = r->get<std::string>();
    } else {
      onlyKeys(*r, "route.default_domain_resolver", {"server", "strategy"});
      server = optText(*r, "server", "route.default_domain_resolver");
      if (const json* s = field(*r, "strategy")) (void)strategy(*s, "route.default_domain_resolver.strategy");
    }
    if (std::none_of(c.dns.servers.begin(), c.dns.servers.end(), [&](const DnsServer& s) { return s.tag == server; })) {
      refuse("route.default_domain_resolver.server", fmt::format("DNS server \"{}\" not found", server));
    }
  }
  // Rules name mixed and TUN inbounds alike, so both kinds go into one list before the first rule
  // is parsed.
  std::vector<std::string> inboundTags;
  for (const auto& in : c.inbounds) inboundTags.push_back(in.tag);
  for (const auto& in : c.tuns) inboundTags.push_back(in.tag);
  if (const json* rules = field(v, "rules")) {
    if (!rules->is_array()) refuse("route.rules", "must be a list");
    for (size_t i = 0; i < rules->size(); ++i) c.route.rules.push_back(parseRule((*rules)[i], index("route.rules", i), c, inboundTags));
  }
  const std::string final = optText(v, "final", "route");
  // Without a "final" c.route.final keeps its default.
  if (!final.empty()) c.route.final = outboundIndex(c.outbounds, final, "route.final");
}

// The order in which sections are written in the file does not matter; the order here does. DNS,
// inbounds and outbounds come first, then the checks that refer to them, then the route.
Config parseRoot(const json& root) {
  onlyKeys(root, "", {"log", "dns", "inbounds", "outbounds", "route"});
  Config c;
  std::optional<size_t> tunIndex;  // where the TUN inbound is written, if there is one
  if (const json* l = field(root, "log")) c.log = parseLog(*l);
  if (const json* d = field(root, "dns")) c.dns = parseDns(*d);
  if (const json* ins = field(root, "inbounds")) {
    if (!ins->is_array()) refuse("inbounds", "must be a list");
    // One list for both kinds of inbound, so a TUN and a mixed inbound cannot share a tag. Default
    // tags count too: two untagged mixed inbounds are both "mixed", and the second is refused.
    std::vector<std::string> tags;
    for (size_t i = 0; i < ins->size(); ++i) {
      const json& in = (*ins)[i];
      std::string tag;
      // An entry that is not an object falls through to parseInbound, which refuses it.
      if (in.is_object() && optText(in, "type", index("inbounds", i)) == "tun") {
        if (!c.tuns.empty()) refuse(index("inbounds", i), "a second tun inbound");
        c.tuns.push_back(parseTun(in, index("inbounds", i)));
        tunIndex = i;
        tag = c.tuns.back().tag;
      } else {
        c.inbounds.push_back(parseInbound(in, index("inbounds", i)));
        tag = c.inbounds.back().tag;
      }
      if (std::find(tags.begin(), tags.end(), tag) != tags.end()) refuse(index("inbounds", i) + ".tag", fmt::format("duplicate tag \"{}\"", tag));
      tags.push_back(tag);
    }
  }
  if (const json* outs = field(root, "outbounds")) {
    if (!outs->is_array()) refuse("outbounds", "must be a list");
    for (size_t i = 0; i < outs->size(); ++i) {
      OutboundConfig o = parseOutbound((*outs)[i], index("outbounds", i));
      for (const auto& other : c.outbounds) {
        if (other.tag == o.tag) refuse(index("outbounds", i) + ".tag", fmt::format("duplicate tag \"{}\"", o.tag));
      }
      c.outbounds.push_back(std::move(o));
    }
  }
  // With no outbound at all, traffic leaves directly.
  if (c.outbounds.empty()) c.outbounds.push_back(OutboundConfig{.type = OutboundConfig::Type::Direct, .typeName = "direct", .tag = "direct"});
  for (size_t i = 0; i < c.dns.servers.size(); ++i) {
    const auto& s = c.dns.servers[i];
    // Called only for its refusal; the position is dropped. It runs after the default outbound is
    // added, so a detour to "direct" is valid even when the file lists no outbounds.
    if (!s.detour.empty()) (void)outboundIndex(c.outbounds, s.detour, index("dns.servers", i) + ".detour");
  }
  if (const json* r = field(root, "route")) parseRoute(*r, c);
  // A configuration this system could run but for its TUN inbound is refused last, so every
  // fault in it is named first, as on a system that has the driver.
  if (tunIndex) {
    // The function returns a reason when a TUN cannot be used and nothing when it can.
    if (auto why = platform::tunUnavailable()) refuse(index("inbounds", *tunIndex), *why);
  }
  return c;
}

}  // namespace

std::expected<Config, std::string> parseConfig(std::string_view text) {
  // The last argument turns exceptions off: broken JSON gives a discarded value, tested on the
  // next line.
  json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  // onlyKeys would refuse this as well, but with the empty path of the top level its message would
  // begin with a bare colon.
  if (!root.is_object()) return std::unexpected(std::string("the top level must be an object"));
  try {
    return parseRoot(root);
  } catch (const Refusal& r) {
    return std::unexpected(r.text);
  } catch (const json::exception& e) {
    // Covers errors the JSON library raises itself, such as a rule set whose "format" is not a
    // string. These texts name no configuration path.
    return std::unexpected(std::string(e.what()));
  }
}

// Puts the file's path and the failed stage before the inner message, so a fault reads like
// "decode config at x.json: log.level: must be a string".
std::expected<Config, std::string> loadConfig(const std::string& path) {
  auto text = platform::readFile(path, kConfigFileLimit);
  if (!text) return std::unexpected(fmt::format("read config at {}: {}", path, text.error()));
  auto c = parseConfig(*text);
  if (!c) return std::unexpected(fmt::format("decode config at {}: {}", path, c.error()));
  return c;
}

// Reads number and unit pairs and adds them up: "1m30s" is 60000 + 30000 = 90000 ms, and "1.5s" is
// 1500 ms. Plain "0" is the one number allowed without a unit.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view t) {
  if (t.empty()) return std::nullopt;
  if (t == "0") return std::chrono::milliseconds(0);
  double totalMs = 0;
  while (!t.empty()) {
    size_t n = 0;
    while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.')) ++n;
    // Every pair has to begin with a number, so a sign, a space or a leading unit ends here.
    if (n == 0) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + n, value);
    // The scan above takes any run of digits and dots; this rejects the malformed ones. For
    // "1.2.3" the conversion stops after 1.2, short of the end.
    if (ec != std::errc() || end != t.data() + n) return std::nullopt;
    t.remove_prefix(n);
    size_t u = 0;
    while (u < t.size() && !((t[u] >= '0' && t[u] <= '9') || t[u] == '.')) ++u;
    // The unit is everything up to the next digit or dot. In "5" it is empty and in "5 s" it
    // includes the space, and both are refused as unknown.
    std::string_view unit = t.substr(0, u);
    t.remove_prefix(u);
    double scale = 0;
    if (unit == "ns") scale = 1e-6;
    else if (unit == "us" || unit == "\xC2\xB5s") scale = 1e-3;
    else if (unit == "ms") scale = 1;
    else if (unit == "s") scale = 1e3;
    else if (unit == "m") scale = 60e3;
    else if (unit == "h") scale = 3600e3;
    else return std::nullopt;
    totalMs += value * scale;
    // The limit, about 31 years, keeps the conversion to long long below in range. Testing after
    // each pair stops a long text as soon as the sum passes it.
    if (totalMs > 1e12) return std::nullopt;
  }
  // Rounds down, so parts below a millisecond are lost: "1500us" gives 1 ms and "900us" gives 0.
  return std::chrono::milliseconds(static_cast<long long>(std::floor(totalMs)));
}

// Accepts the dashed form of 36 characters or the bare 32 hex digits, in upper or lower case;
// braces or a prefix change the length and are refused.
std::optional<Uuid> parseUuid(std::string_view t) {
  std::string hex;
  if (t.size() == 36) {
    for (size_t i = 0; i < t.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a missing dash at the four fixed places and a dash anywhere else, which
      // leaves exactly 32 characters in hex.
      if (dash != (t[i] == '-')) return std::nullopt;
      if (!dash) hex += t[i];
    }
  } else if (t.size() == 32) {
    hex = t;
  } else {
    return std::nullopt;
  }
  Uuid u{};
  for (size_t i = 0; i < 16; ++i) {
    auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, u[i], 16);
    // Both characters of a pair must be used: "ff" gives 255, while in "1g" the conversion stops
    // after the 1 and the text is refused.
    if (ec != std::errc() || p != hex.data() + 2 * i + 2) return std::nullopt;
  }
  return u;
}

}  // namespace vlm::core
