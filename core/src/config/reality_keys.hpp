// The Reality values a configuration carries, read as the configuration check reads them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vlm::core {

// The server's public key: 32 bytes in unpadded base64url (padding is tolerated). Anything
// else is refused with the reason.
std::expected<std::array<uint8_t, 32>, std::string> parseRealityPublicKey(std::string_view text);
// The short id: up to 16 hex digits, an even number of them, zero-padded on the right.
std::expected<std::array<uint8_t, 8>, std::string> parseRealityShortId(std::string_view text);

}  // namespace vlm::core
