// The key shares our hello carries and the secret the server's choice gives. A browser-shaped
// hello offers X25519MLKEM768 (an ML-KEM-768 encapsulation key followed by an X25519 value,
// with an X25519 key of its own, as browsers draw them) and plain X25519; the server answers
// one of them. For the hybrid the shared secret is ML-KEM's 32 bytes followed by X25519's;
// for X25519 it is that alone. Private halves are wiped when their holder goes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pq/mlkem.hpp"
#include "tls13/crypto.hpp"

namespace vlm::core::tls13 {

inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11ec;
inline constexpr size_t kHybridClientShare = pq::kMlKem768PublicKey + 32;  // 1216
inline constexpr size_t kHybridServerShare = pq::kMlKem768Ciphertext + 32;  // 1120

struct HybridKey {
  pq::MlKem768Key mlkem;
  X25519Key x25519;
  // What the hello carries for the hybrid group.
  std::array<uint8_t, kHybridClientShare> share() const;
};

// A fresh hybrid key; null only when OpenSSL cannot make an X25519 key.
std::shared_ptr<const HybridKey> hybridGenerate();

// The handshake secret input for the server's key share. `hybrid` may be null (a hello that
// offered X25519 alone). Empty with `error` set when the group was not offered or the share
// is unusable.
Bytes sharedSecret(const X25519Key& x25519, const HybridKey* hybrid, uint16_t group, ByteView serverShare, std::string& error);

}  // namespace vlm::core::tls13
