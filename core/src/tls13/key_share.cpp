/*
 * Makes the hybrid key pair, lays out the public share the hello carries, and turns the server's
 * answering share into the handshake's shared secret. The HybridKey behind the sent share must be
 * the one given to sharedSecret, since the reply only fits its private halves.
 */
#include "tls13/key_share.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vlm::core::tls13 {

std::array<uint8_t, kHybridClientShare> HybridKey::share() const {
  std::array<uint8_t, kHybridClientShare> out{};
  const auto& encaps = mlkem.publicKey();
  std::copy(encaps.begin(), encaps.end(), out.begin());
  std::copy(x25519.pub.begin(), x25519.pub.end(), out.begin() + pq::kMlKem768PublicKey);
  return out;
}

std::shared_ptr<const HybridKey> hybridGenerate() {
  auto x = x25519Generate();
  if (!x) return nullptr;
  return std::make_shared<const HybridKey>(HybridKey{pq::MlKem768Key::generate(), *x});
}

Bytes sharedSecret(const X25519Key& x25519, const HybridKey* hybrid, uint16_t group, ByteView serverShare, std::string& error) {
  if (group == kGroupX25519) {
    if (serverShare.size() != 32) {
      error = "the server's X25519 key share is not 32 bytes";
      return {};
    }
    Bytes shared = x25519Shared(x25519, serverShare);
    if (shared.empty()) error = "the server's key share is not a usable X25519 value";
    return shared;
  }
  if (group == kGroupX25519MLKEM768 && hybrid) {
    if (serverShare.size() != kHybridServerShare) {
      error = fmt::format("the server's X25519MLKEM768 key share is {} bytes, not {}", serverShare.size(), kHybridServerShare);
      return {};
    }
    // The size check above makes both slices exact: 1088 bytes of ciphertext, then 32 of X25519.
    auto kem = hybrid->mlkem.decapsulate(serverShare.first(pq::kMlKem768Ciphertext));
    Bytes ecdh = x25519Shared(hybrid->x25519, serverShare.subspan(pq::kMlKem768Ciphertext));
    // One failed half refuses the whole share, so the secret never rests on the other alone.
    if (!kem || ecdh.empty()) {
      error = "the server's X25519MLKEM768 key share is not usable";
      wipe(ecdh);
      return {};
    }
    Bytes shared(kem->begin(), kem->end());
    // The secret now lives in `shared`, so both source copies are cleared.
    OPENSSL_cleanse(kem->data(), kem->size());
    shared.insert(shared.end(), ecdh.begin(), ecdh.end());
    wipe(ecdh);
    return shared;
  }
  // Also reached for the hybrid group when `hybrid` is null.
  error = fmt::format("the server chose key share group {:04x}, which was not offered", group);
  return {};
}

}  // namespace vlm::core::tls13
