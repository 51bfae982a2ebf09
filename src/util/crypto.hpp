// Digests and encodings over OpenSSL.
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vlm::crypto {

// HMAC-SHA-256 of `message` keyed with `key`, as 64 lower-case hexadecimal characters.
std::string hmacSha256Hex(std::string_view key, std::string_view message);
// SHA-256 and MD5 digests as raw bytes.
std::string sha256(std::string_view data);
std::string md5(std::string_view data);
// SHA-256 over data that arrives in pieces (files, downloads), without holding it whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  // The digest as raw bytes; call once, at the end.
  std::string finish();

 private:
  void* ctx_;
};

// Standard Base64 with padding.
std::string base64(std::string_view data);
// Its reverse; an error when `text` is not Base64.
Result<std::string> fromBase64(std::string_view text);

}  // namespace vlm::crypto
