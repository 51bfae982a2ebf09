// Addresses as the core sees them: an IP (v4 or v6) and a destination that is either an IP or
// a name, each with a port. Parsing never throws; text forms are the ones the log prints
// ("1.2.3.4:80", "[::1]:443", "example.com:443").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::core {

struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // v4 uses the first four

  static std::optional<IpAddr> parse(std::string_view text);
  static IpAddr v4From(uint32_t hostOrder);
  uint32_t v4Value() const;  // host order; v4 only
  unsigned __int128 v6Value() const;
  std::string str() const;
  // Not publicly routable: private, loopback, link-local, multicast, unspecified, shared,
  // documentation and reserved ranges, and the v6 equivalents (v4-mapped v6 judged as v4).
  bool isPrivate() const;
  // The v4 address a v4-mapped v6 one (::ffff:a.b.c.d) carries; any other address as it is.
  IpAddr unmapped() const;
  bool operator==(const IpAddr&) const = default;
};

struct Destination {
  std::string name;           // set when the destination is a name
  std::optional<IpAddr> ip;   // set when it is an address
  uint16_t port = 0;

  bool isName() const { return !ip.has_value(); }
  std::string host() const;   // name, or the address without brackets
  std::string str() const;    // host:port, v6 in brackets
};

// "host:port" / "[v6]:port" with a port that must be present; the host as makeDestination
// takes it.
std::optional<Destination> parseHostPort(std::string_view text);
// A host (name, v4, or bracketed/unbracketed v6) with a separate port. Text holding a NUL or
// any other control byte is refused before anything parses it; a name is returned in its
// canonical form (see canonicalName) or refused.
std::optional<Destination> makeDestination(std::string_view host, uint16_t port);
// Labels of 1 to 63 letters, digits, '-' or '_' joined by single dots, 253 bytes at most. No
// empty label anywhere, so no leading or trailing dot: a name that passes is already in the
// form rules are matched against (apart from case).
bool validDomainName(std::string_view name);
// The one form names are matched and dialled in: lower-case, the root's trailing dot removed.
// Refused (nullopt): anything validDomainName refuses after that (so "a.b.." is refused, not
// read as "a.b."), and a name whose last label is a number ("127.1", "2130706433", "0x7f.1"),
// which the system resolver would take for an address that IP rules never saw.
std::optional<std::string> canonicalName(std::string_view name);

}  // namespace vlm::core
