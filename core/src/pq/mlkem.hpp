// ML-KEM-768 (FIPS 203), the post-quantum half of the TLS client's hybrid key share: a key pair
// made for one handshake, and decapsulation of the server's ciphertext into the shared secret.
// Encapsulation is here too, for tests and for completeness.
//
// Input checks are those of the standard: encapsulation refuses an encapsulation key of the
// wrong size or with a coefficient not below q; decapsulation refuses a ciphertext of the wrong
// size (and a key whose stored hash of its encapsulation key no longer matches, which only
// corrupted memory can cause). A ciphertext of the right size that has been tampered with is
// NOT an error: it yields the pseudo-random implicit-rejection secret J(z||c), which the peer
// cannot predict, so the handshake fails later at its Finished check.
//
// Constant time (no branch or memory index on secret data): the noise sampling, all polynomial
// arithmetic on the secret key and the message (reductions are multiply-and-shift, never a
// hardware divide), message encoding and decoding, and decapsulation's comparison of the
// re-encrypted ciphertext with the one received and the selection between the real and the
// rejection secret. Only public values are variable time: the sampling of the public matrix
// from its seed and the size and modulus checks of public inputs.
//
// Secret material (the decapsulation key, the noise, intermediate secrets) is wiped with
// OPENSSL_cleanse when dropped; a returned shared secret is the caller's to wipe. Key
// generation aborts the process if OpenSSL has no randomness: a key from a failed generator
// would be a key anyone could recompute.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vlm::core::pq {

inline constexpr size_t kMlKem768PublicKey = 1184;
inline constexpr size_t kMlKem768SecretKey = 2400;
inline constexpr size_t kMlKem768Ciphertext = 1088;
inline constexpr size_t kMlKemShared = 32;
inline constexpr size_t kMlKemSeed = 32;

using MlKemSecret = std::array<uint8_t, kMlKemShared>;

class MlKem768Key {
 public:
  // A fresh key pair from OpenSSL's generator.
  static MlKem768Key generate();
  // The key pair the seeds d and z determine (FIPS 203 ML-KEM.KeyGen_internal).
  static MlKem768Key fromSeed(std::span<const uint8_t, kMlKemSeed> d, std::span<const uint8_t, kMlKemSeed> z);

  MlKem768Key(MlKem768Key&& other) noexcept;
  MlKem768Key& operator=(MlKem768Key&& other) noexcept;
  MlKem768Key(const MlKem768Key&) = delete;
  MlKem768Key& operator=(const MlKem768Key&) = delete;
  ~MlKem768Key();

  const std::array<uint8_t, kMlKem768PublicKey>& publicKey() const { return ek_; }

  // The shared secret, or the implicit-rejection secret for a tampered ciphertext; nullopt
  // only for a ciphertext of the wrong size (or a corrupted key, see above).
  std::optional<MlKemSecret> decapsulate(std::span<const uint8_t> ciphertext) const;

 private:
  MlKem768Key() = default;

  std::array<uint8_t, kMlKem768PublicKey> ek_{};
  std::array<uint8_t, kMlKem768SecretKey> dk_{};
};

struct Encapsulated {
  std::array<uint8_t, kMlKem768Ciphertext> ciphertext{};
  MlKemSecret sharedSecret{};
  ~Encapsulated();
};

// Encapsulation to `publicKey` with a fresh random message; nullopt when the key has the wrong
// size or fails the modulus check.
std::optional<Encapsulated> mlkem768Encapsulate(std::span<const uint8_t> publicKey);
// The same with the message given, which makes the result reproducible (tests only: a message
// anyone knows gives a secret anyone knows).
std::optional<Encapsulated> mlkem768Encapsulate(std::span<const uint8_t> publicKey, std::span<const uint8_t, kMlKemSeed> message);

}  // namespace vlm::core::pq
