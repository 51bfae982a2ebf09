/*
 * Turns text into addresses and destinations and back, and tells which addresses are not publicly
 * routable. Text with a port enters at parseHostPort, which splits it and passes the host to
 * makeDestination; that tries IpAddr::parse first and canonicalName only when the host is no
 * literal. Both families share one byte array in network order, so the v6 flag must be looked at
 * before the bytes are read as a number. Bad input comes back as nullopt at each stage, and no
 * function keeps state between calls.
 */
#include "net/address.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/platform.hpp"

namespace vlm::core {

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // The longest text form of an address is 45 characters, a v6 one ending in a full dotted quad.
  // The limit also keeps the copy and its closing zero inside buf.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton reads a C string: an embedded NUL would end the text early ("1.2.3.4\0x").
  const bool addressBytes = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
  });
  // Zone suffixes go here too: the '%' in "fe80::1%eth0" is not an accepted byte.
  if (!addressBytes) return std::nullopt;
  char buf[64];
  std::copy(text.begin(), text.end(), buf);
  buf[text.size()] = 0;
  IpAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (!platform::parseAddress(false, buf, a.bytes.data())) return std::nullopt;
    return a;
  }
  if (!platform::parseAddress(true, buf, a.bytes.data())) return std::nullopt;
  a.v6 = true;
  return a;
}

// Shifts make the result independent of the machine's byte order: 0x01020304 becomes 1.2.3.4. The
// other twelve bytes stay zero, which the defaulted equality needs, as it compares all sixteen.
IpAddr IpAddr::v4From(uint32_t v) {
  IpAddr a;
  a.bytes[0] = static_cast<uint8_t>(v >> 24);
  a.bytes[1] = static_cast<uint8_t>(v >> 16);
  a.bytes[2] = static_cast<uint8_t>(v >> 8);
  a.bytes[3] = static_cast<uint8_t>(v);
  return a;
}

uint32_t IpAddr::v4Value() const {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

unsigned __int128 IpAddr::v6Value() const {
  unsigned __int128 v = 0;
  // The first byte ends up most significant, so numeric order is address order and a network is
  // one contiguous range, as IpSet needs.
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

std::string IpAddr::str() const {
  return platform::formatAddress(v6, bytes.data());
}

namespace {

bool v4In(uint32_t v, uint32_t net, int prefix) {
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (v & mask) == (net & mask);
}

constexpr uint32_t ip4(int a, int b, int c, int d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | uint32_t(d);
}

}  // namespace

bool IpAddr::isPrivate() const {
  if (!v6) {
    const uint32_t v = v4Value();
    static constexpr struct {
      uint32_t net;
      int prefix;
    } kRanges[] = {
        {ip4(0, 0, 0, 0), 8},       {ip4(10, 0, 0, 0), 8},     {ip4(100, 64, 0, 0), 10}, {ip4(127, 0, 0, 0), 8},
        {ip4(169, 254, 0, 0), 16},  {ip4(172, 16, 0, 0), 12},  {ip4(192, 0, 0, 0), 24},  {ip4(192, 0, 2, 0), 24},
        {ip4(192, 168, 0, 0), 16},  {ip4(198, 18, 0, 0), 15},  {ip4(198, 51, 100, 0), 24}, {ip4(203, 0, 113, 0), 24},
        {ip4(224, 0, 0, 0), 4},     {ip4(240, 0, 0, 0), 4},
    };
    return std::any_of(std::begin(kRanges), std::end(kRanges), [&](auto r) { return v4In(v, r.net, r.prefix); });
  }
  // v4-mapped (::ffff:a.b.c.d) is judged by its v4 part.
  if (const IpAddr v4 = unmapped(); !v4.v6) return v4.isPrivate();
  const unsigned __int128 v = v6Value();
  if (v == 0 || v == 1) return true;                          // unspecified, loopback
  // Masking with 0xc0 keeps the top two bits of the second byte, so fe80 through febf match.
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return true;  // fe80::/10 link-local
  if ((bytes[0] & 0xfe) == 0xfc) return true;                 // fc00::/7 unique local
  if (bytes[0] == 0xff) return true;                          // multicast
  if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0d && bytes[3] == 0xb8) return true;  // documentation
  return false;
}

IpAddr IpAddr::unmapped() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!v6 || !std::equal(std::begin(kMapped), std::end(kMapped), bytes.begin())) return *this;
  return v4From((uint32_t{bytes[12]} << 24) | (uint32_t{bytes[13]} << 16) | (uint32_t{bytes[14]} << 8) | bytes[15]);
}

bool validDomainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Length of the current label. A dot that finds it at zero is a leading or doubled one, and zero
  // after the loop means a trailing dot.
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

namespace {

// What inet_aton (and so getaddrinfo) accepts as one part of an address: decimal, octal with
// a leading 0, or hex with 0x.
bool numericLabel(std::string_view label) {
  if (label.size() > 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return std::all_of(label.begin() + 2, label.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  }
  // Octal needs no branch of its own, since its digits are decimal digits too. The empty test
  // matters because all_of is true for an empty range.
  return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool hasControlByte(std::string_view text) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as below
  // 0x20.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

std::optional<std::string> canonicalName(std::string_view name) {
  // Only one dot is removed, and "." alone becomes empty, which validDomainName refuses.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!validDomainName(name)) return std::nullopt;
  const size_t lastDot = name.rfind('.');
  if (numericLabel(lastDot == std::string_view::npos ? name : name.substr(lastDot + 1))) return std::nullopt;
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Destination::host() const { return ip ? ip->str() : name; }

std::string Destination::str() const {
  std::string h = host();
  if (ip && ip->v6) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::optional<Destination> makeDestination(std::string_view host, uint16_t port) {
  if (hasControlByte(host)) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto ip = IpAddr::parse(host.substr(1, host.size() - 2));
    if (!ip || !ip->v6) return std::nullopt;
    return Destination{.ip = ip, .port = port};
  }
  if (auto ip = IpAddr::parse(host)) return Destination{.ip = ip, .port = port};
  auto name = canonicalName(host);
  if (!name) return std::nullopt;
  return Destination{.name = std::move(*name), .port = port};
}

std::optional<Destination> parseHostPort(std::string_view text) {
  // The last colon starts the port: "[::1]:443" gives "[::1]" and "443". An empty host, as in
  // ":80", is left for makeDestination to refuse.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view portText = text.substr(colon + 1);
  // An unbracketed v6 address has more colons and no way to tell the port apart.
  if (host.find(':') != std::string_view::npos && !(host.front() == '[' && host.back() == ']')) return std::nullopt;
  unsigned port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end pointer check refuses trailing text such as "80x". The range is checked while the
  // value is still wide, since the cast below would turn 65536 into 0; port 0 itself is accepted.
  if (ec != std::errc() || p != portText.data() + portText.size() || port > 65535) return std::nullopt;
  return makeDestination(host, static_cast<uint16_t>(port));
}

}  // namespace vlm::core
