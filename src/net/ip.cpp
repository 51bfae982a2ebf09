#include "net/ip.hpp"

#include <cstring>

namespace vlm::net {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly four dotted-decimal octets into out[0..3].
bool readV4(std::string_view s, uint8_t* out) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + unsigned(s[i] - '0');
      // Tested at each digit so that a long run cannot overflow: `value` is at most 255 * 10 + 9 =
      // 2559 here.
      if (value > 255) return false;
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || digits > 3) return false;
    // "01" is ambiguous (octal in some readers), so it is no address.
    if (digits > 1 && s[start] == '0') return false;
    out[part] = uint8_t(value);
  }
  // Text left over after the fourth octet, as in "1.2.3.4.", makes the whole address invalid.
  return i == s.size();
}

}  // namespace

bool IpAddr::isV4Like() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes.data(), kMapped, 12) == 0;
}

uint32_t IpAddr::v4Value() const {
  // The casts keep the shifts unsigned; a plain uint8_t would be promoted to int, and an octet of
  // 128 or more shifted by 24 would reach the sign bit.
  return (uint32_t(bytes[12]) << 24) | (uint32_t(bytes[13]) << 16) | (uint32_t(bytes[14]) << 8) | bytes[15];
}

IpAddr IpAddr::fromV4(uint32_t value) {
  IpAddr ip;
  ip.v4 = true;
  ip.bytes[10] = ip.bytes[11] = 0xff;
  ip.bytes[12] = uint8_t(value >> 24);
  ip.bytes[13] = uint8_t(value >> 16);
  ip.bytes[14] = uint8_t(value >> 8);
  ip.bytes[15] = uint8_t(value);
  return ip;
}

std::optional<IpAddr> parseIPv4(std::string_view text) {
  IpAddr ip;
  if (!readV4(text, ip.bytes.data() + 12)) return std::nullopt;
  ip.bytes[10] = ip.bytes[11] = 0xff;
  ip.v4 = true;
  return ip;
}

// Writes the groups from byte 0 onwards and notes in `gap` where "::" stood; the bytes after it
// move to the end once their number is known. `v4` stays false even with a dotted tail.
std::optional<IpAddr> parseIPv6(std::string_view s) {
  IpAddr ip;
  uint8_t* b = ip.bytes.data();
  int gap = -1;  // byte index where "::" stands
  size_t n = 0;  // bytes written
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
    if (i == s.size()) return ip;  // "::"
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  while (i < s.size()) {
    if (n >= 16) return std::nullopt;
    // A dotted IPv4 tail fills the last four bytes.
    size_t end = i;
    while (end < s.size() && s[end] != ':') ++end;
    if (end == s.size() && s.substr(i).find('.') != std::string_view::npos) {
      if (n + 4 > 16) return std::nullopt;
      if (!readV4(s.substr(i), b + n)) return std::nullopt;
      n += 4;
      i = s.size();
      break;
    }
    unsigned value = 0;
    size_t digits = 0;
    // Reads up to five digits so that a group such as "12345" shows itself as too long in the
    // count below.
    while (i < s.size() && digits < 5) {
      int h = hexValue(s[i]);
      if (h < 0) break;
      value = value * 16 + unsigned(h);
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 4) return std::nullopt;
    b[n++] = uint8_t(value >> 8);
    b[n++] = uint8_t(value);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      // With two gaps nobody could tell how many zeros each stands for, so "1::2::3" is refused.
      if (gap >= 0) return std::nullopt;
      gap = int(n);
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (gap >= 0) {
    if (n == 16) return std::nullopt;  // "::" must stand for at least one group
    // For "1::2", gap is 2 and n is 4, so tail is 2: the last group moves to b[14..15] and the 12
    // bytes from b[2] are zeroed, which also clears the old copy. The ranges may overlap, hence
    // memmove.
    size_t tail = n - size_t(gap);
    std::memmove(b + 16 - tail, b + gap, tail);
    std::memset(b + gap, 0, 16 - tail - size_t(gap));
  } else if (n != 16) {
    return std::nullopt;
  }
  return ip;
}

std::optional<IpAddr> parseIp(std::string_view text) {
  // A colon decides the family; this keeps the common IPv4 case to one pass.
  if (text.find(':') != std::string_view::npos) return parseIPv6(text);
  return parseIPv4(text);
}

std::string ipText(const IpAddr& ip) {
  // The longest text is eight groups of four digits with seven colons, 39 characters.
  char buf[64];
  if (ip.isV4Like()) {
    int len = 0;
    for (int k = 12; k < 16; ++k) {
      if (k > 12) buf[len++] = '.';
      unsigned v = ip.bytes[k];
      if (v >= 100) buf[len++] = char('0' + v / 100);
      if (v >= 10) buf[len++] = char('0' + v / 10 % 10);
      buf[len++] = char('0' + v % 10);
    }
    return std::string(buf, size_t(len));
  }
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = uint16_t(ip.bytes[2 * k] << 8 | ip.bytes[2 * k + 1]);
  // The longest run of two or more zero groups becomes "::"; the first wins a tie.
  int bestStart = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && g[k] == 0) ++k;
    if (k - start > bestLen) {
      bestStart = start;
      bestLen = k - start;
    }
  }
  // With bestStart at -1 and bestLen at most 1, their sum is never above 0, so the separator test
  // below still writes a colon before every group but the first.
  if (bestLen < 2) bestStart = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  int len = 0;
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      buf[len++] = ':';
      buf[len++] = ':';
      k += bestLen - 1;
      continue;
    }
    // The group right after "::" takes no further colon: in 2001:db8::1 the run starts at group 2
    // and is 5 long, so group 7 follows directly.
    if (k > 0 && k != bestStart + bestLen) buf[len++] = ':';
    unsigned v = g[k];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xf;
      if (d || started || shift == 0) {
        buf[len++] = kHex[d];
        started = true;
      }
    }
  }
  return std::string(buf, size_t(len));
}

std::optional<Cidr> parseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseIp(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  if (prefix > (addr->v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*addr, prefix};
}

}  // namespace vlm::net
