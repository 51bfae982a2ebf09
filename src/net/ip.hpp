// IP addresses and CIDR networks as text: strict parsing (dotted-decimal IPv4 without leading
// zeros, IPv6 with an optional dotted IPv4 tail, no zones) and canonical printing (IPv4 dotted
// decimal, an IPv4-mapped IPv6 address as IPv4, other IPv6 per RFC 5952). Parsing never
// allocates and never fails loudly: nullopt means "not an address".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::net {

struct IpAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
  bool v4 = false;                  // written as dotted-decimal IPv4

  // True for IPv4 and for IPv4-mapped IPv6 (::ffff:a.b.c.d).
  bool isV4Like() const;
  // The IPv4 value, most significant octet first; meaningful only when isV4Like().
  uint32_t v4Value() const;
  static IpAddr fromV4(uint32_t value);
};

std::optional<IpAddr> parseIPv4(std::string_view text);
std::optional<IpAddr> parseIPv6(std::string_view text);
// Either form.
std::optional<IpAddr> parseIp(std::string_view text);

// IPv4 (and IPv4-mapped) as dotted decimal; IPv6 in the shortest RFC 5952 form.
std::string ipText(const IpAddr& ip);

struct Cidr {
  IpAddr addr;
  int prefix = 0;
};

// "address/prefix" with a prefix of 0..32 for IPv4 or 0..128 for IPv6 (no leading zeros).
// Host bits may be set; the written address is kept as parsed.
std::optional<Cidr> parseCidr(std::string_view text);

}  // namespace vlm::net
