// Digests and encodings over OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace vlm::crypto {

// HMAC-SHA-256 of `message` keyed with `key`, as 64 lower-case hexadecimal characters.
std::string hmacSha256Hex(std::string_view key, std::string_view message);
// SHA-256 and MD5 digests as raw bytes.
std::string sha256(std::string_view data);
std::string md5(std::string_view data);
// Standard Base64 with padding.
std::string base64(std::string_view data);

}  // namespace vlm::crypto
