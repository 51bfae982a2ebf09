// ML-DSA (FIPS 204) signature verification for the three parameter sets, as a TLS client checks
// a server's CertificateVerify or a certificate's signature: pure ML-DSA with a context string
// (empty in TLS), the message signed being M' = 0x00 || len(ctx) || ctx || M. Only verification:
// the client never signs.
//
// A signature is accepted only when every check of the standard passes: the sizes of key and
// signature, a context of at most 255 bytes, ||z||inf < gamma1 - beta, a hint that is encoded
// canonically (positions strictly increasing within each polynomial, running counts never
// decreasing and at most omega, unused slots zero) and the recomputed challenge c-tilde.
//
// Nothing here is secret (public key, message and signature are all public), so nothing here is
// constant time, by design. Malformed input of any kind is a refusal, never a crash.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vlm::core::pq {

enum class MlDsa { k44, k65, k87 };

inline constexpr size_t mldsaPublicKeySize(MlDsa set) { return set == MlDsa::k44 ? 1312 : set == MlDsa::k65 ? 1952 : 2592; }
inline constexpr size_t mldsaSignatureSize(MlDsa set) { return set == MlDsa::k44 ? 2420 : set == MlDsa::k65 ? 3309 : 4627; }

bool mldsaVerify(MlDsa set, std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                 std::span<const uint8_t> context, std::span<const uint8_t> signature);

// Why a signature was refused, for tests that must tell one check from another.
enum class MlDsaVerdict { Valid, BadSize, ContextTooLong, BadHint, ZTooLarge, ChallengeMismatch };
MlDsaVerdict mldsaCheck(MlDsa set, std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                        std::span<const uint8_t> context, std::span<const uint8_t> signature);

// The ML-DSA public key in a certificate's SubjectPublicKeyInfo and its parameter set (OIDs
// 2.16.840.1.101.3.4.3.17, .18, .19; parameters absent; key of that set's size); nullopt for
// any other key.
std::optional<std::pair<MlDsa, std::vector<uint8_t>>> mldsaKeyOf(const X509* cert);

}  // namespace vlm::core::pq
