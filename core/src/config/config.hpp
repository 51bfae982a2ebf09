// The configuration the core runs: the JSON subset the client writes, parsed and checked in
// one pass. Anything not understood is refused, naming the field by its JSON path
// ("outbounds[0].tls.reality: ..."), so a configuration that parses is one this core can run
// exactly as written. Fields whose value is null count as absent.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "log/log.hpp"
#include "net/address.hpp"
#include "net/ip_set.hpp"

namespace vlm::core {

enum class Strategy { AsIs, PreferIPv4, PreferIPv6, IPv4Only, IPv6Only };

struct DnsServer {
  std::string type;  // udp, tls, local
  std::string tag;
  std::string server;
  uint16_t port = 0;
  std::string detour;
};

// Queries for a matching name go to `server` (an index into servers).
struct DnsRule {
  std::unordered_set<std::string> domain;
  std::unordered_set<std::string> domainSuffix;
  std::unordered_set<std::string> dotSuffix;
  size_t server = 0;
};

struct DnsConfig {
  std::vector<DnsServer> servers;
  std::vector<DnsRule> rules;
  Strategy strategy = Strategy::AsIs;
  std::string final;
  bool independentCache = false;
};

struct MixedInbound {
  std::string tag;  // the type when the file gives none
  std::string listen;
  uint16_t port = 0;
};

struct IpPrefix {
  IpAddr address;
  int length = 0;
};

// A TUN interface that terminates the machine's traffic (Linux). Stack "system" and "mixed"
// both take TCP through the kernel's own stack and UDP in user space here.
struct TunInbound {
  std::string tag;
  std::string interfaceName;
  std::vector<IpPrefix> addresses;  // at most one v4 and one v6, each leaving room for a peer
  uint32_t mtu = 65535;  // big packets: fewer reads and writes per byte (bench/tun_bench.sh)
  bool autoRoute = false;
  bool strictRoute = false;
  std::string stack;
};

struct TlsConfig {
  bool enabled = false;
  std::string serverName;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::string certificatePem;   // roots to trust instead of the system store
  std::string certificatePath;  // the same, from a file
  // uTLS: our own TLS 1.3 client with a browser-shaped hello instead of OpenSSL's.
  bool utls = false;
  std::string fingerprint;  // "chrome" (also when empty)
  // Reality: server authentication by a key instead of a CA (implies our own client).
  bool reality = false;
  std::array<uint8_t, 32> realityPublicKey{};
  std::array<uint8_t, 8> realityShortId{};
};

using Uuid = std::array<uint8_t, 16>;

struct OutboundConfig {
  enum class Type { Direct, Block, Vless, Hysteria2 };
  Type type = Type::Direct;
  std::string typeName;
  std::string tag;
  // vless and hysteria2
  std::string server;
  uint16_t serverPort = 0;
  TlsConfig tls;
  // vless
  Uuid uuid{};
  // hysteria2
  std::string password;
  uint64_t upMbps = 0;  // 0: not given
  uint64_t downMbps = 0;
  std::string obfsPassword;  // Salamander when not empty
};

enum class RuleAction { Route, Sniff, Resolve, HijackDns, Reject };

struct RouteRule {
  // Matchers; an empty list does not take part.
  std::vector<std::string> inbound;
  std::vector<std::string> protocol;
  std::unordered_set<std::string> domain;
  std::unordered_set<std::string> domainSuffix;  // stored without a leading dot
  std::unordered_set<std::string> dotSuffix;     // ".x.com": subdomains only
  std::shared_ptr<IpSet> ipCidr;                 // null when absent
  bool ipIsPrivate = false;

  RuleAction action = RuleAction::Route;
  size_t outbound = 0;                                 // Route: index into outbounds
  std::chrono::milliseconds sniffTimeout{300};         // Sniff
  std::optional<Strategy> resolveStrategy;             // Resolve; the dns strategy otherwise

  bool hasDestinationMatcher() const {
    return !domain.empty() || !domainSuffix.empty() || !dotSuffix.empty() || ipCidr || ipIsPrivate;
  }
};

struct RouteConfig {
  std::vector<RouteRule> rules;
  size_t final = 0;  // index into outbounds
};

struct Config {
  LogOptions log;
  DnsConfig dns;
  std::vector<MixedInbound> inbounds;
  std::vector<TunInbound> tuns;
  std::vector<OutboundConfig> outbounds;
  RouteConfig route;
};

// The reason names the field: "outbounds[0].type: hysteria2 is not supported by this core".
std::expected<Config, std::string> parseConfig(std::string_view text);

// Reads and parses a file; the reason starts with "read config at FILE" or "decode config at FILE".
std::expected<Config, std::string> loadConfig(const std::string& path);

// Go-style durations as configuration files write them: "300ms", "5s", "1m30s", "1.5s".
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

std::optional<Uuid> parseUuid(std::string_view text);

}  // namespace vlm::core
