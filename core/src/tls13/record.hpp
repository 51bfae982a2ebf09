// The TLS record layer, without I/O: splitting received bytes into records (a length over
// what TLS 1.3 allows is an error, never a reason to wait for more), and protecting records
// with one Aead per direction. Plaintext goes out in records of at most 16 KiB; a protected
// record's inner type is found past its zero padding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tls13/crypto.hpp"

namespace vlm::core::tls13 {

enum ContentType : uint8_t { kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23 };

inline constexpr size_t kHeaderLen = 5;
inline constexpr size_t kMaxPlaintext = 1 << 14;
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

struct RecordView {
  uint8_t type = 0;
  ByteView body;  // what follows the five header bytes
  size_t size = 0;  // header and body
};

enum class Split { Record, NeedMore, Bad };

// Looks at the front of `in`. Bad: an unknown type, a version byte pair no TLS peer sends, or
// a length over the limit (`error` says which).
Split splitRecord(ByteView in, RecordView& out, std::string& error);

// Appends one protected record holding `type` and `plain` (at most kMaxPlaintext bytes).
bool sealRecord(Aead& aead, uint8_t type, ByteView plain, Bytes& out);

// Opens a protected record in place: on success `body` holds the plaintext at its front,
// `length` its size and `type` the inner type. `error` names the fault otherwise.
bool openRecord(Aead& aead, const uint8_t header[kHeaderLen], std::span<uint8_t> body, uint8_t& type, size_t& length,
                std::string& error);

}  // namespace vlm::core::tls13
