/*
 * Turns the text forms of two Reality values into fixed-size byte arrays, or into a reason for the
 * refusal. Neither parser keeps state between calls, and both reject input instead of truncating
 * it.
 */
#include "config/reality_keys.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace vlm::core {
namespace {

int base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::expected<std::array<uint8_t, 32>, std::string> parseRealityPublicKey(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64UrlValue(c);
    if (v < 0) return std::unexpected(std::string("not base64url"));
    // Old bits fall off the top of acc; only the low `bits` bits are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // 43 characters carry 258 bits: 32 bytes and 2 spare bits, which must be zero so that two texts
  // cannot mean the same key.
  if (out.size() != 32 || (bits > 0 && (acc & ((1u << bits) - 1)) != 0)) {
    return std::unexpected(fmt::format("not 32 bytes of base64url (decodes to {} bytes)", out.size()));
  }
  std::array<uint8_t, 32> key{};
  std::copy(out.begin(), out.end(), key.begin());
  return key;
}

std::expected<std::array<uint8_t, 8>, std::string> parseRealityShortId(std::string_view text) {
  if (text.size() > 16) return std::unexpected(fmt::format("{} hex digits, at most 16 allowed", text.size()));
  if (text.size() % 2 != 0) return std::unexpected(std::string("an odd number of hex digits"));
  std::array<uint8_t, 8> id{};
  for (size_t i = 0; i < text.size(); i += 2) {
    // Empty text skips the loop and yields eight zero bytes.
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, id[i / 2], 16);
    // from_chars stops at the first bad character without an error, so "1g" is caught only by the
    // end pointer.
    if (ec != std::errc() || p != text.data() + i + 2) return std::unexpected(std::string("not hex"));
  }
  return id;
}

}  // namespace vlm::core
