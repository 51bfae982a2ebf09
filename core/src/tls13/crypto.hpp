// The primitives a TLS 1.3 handshake is made of, over OpenSSL's EVP: the suite's hash, HKDF
// with TLS 1.3's labels, X25519, signature checks, and one AEAD per direction. Nothing here
// throws; a failure of OpenSSL itself comes back as false or an empty value. Secrets live in
// plain vectors owned by their holder and are wiped when it is done with them.
#pragma once

#include <openssl/crypto.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vlm::core::tls13 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

enum class Suite : uint16_t { Aes128GcmSha256 = 0x1301, Aes256GcmSha384 = 0x1302, Chacha20Poly1305Sha256 = 0x1303 };

struct SuiteInfo {
  const EVP_MD* md;
  const EVP_CIPHER* cipher;
  size_t hashLen;
  size_t keyLen;
};

// Null for a suite this client never offers.
std::optional<SuiteInfo> suiteInfo(uint16_t code);

Bytes hash(const EVP_MD* md, ByteView data);
Bytes hmac(const EVP_MD* md, ByteView key, ByteView data);
Bytes hkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
Bytes hkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t length);
// HKDF-Expand-Label with the "tls13 " prefix.
Bytes expandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, size_t length);

// A running transcript hash; digest() does not end it.
class Transcript {
 public:
  Transcript() = default;
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;
  // Starts over with `md`, hashing what was kept before the suite was known.
  bool begin(const EVP_MD* md, ByteView kept);
  void add(ByteView data);
  Bytes digest() const;

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// Every copy wipes its private half when it goes.
struct X25519Key {
  std::array<uint8_t, 32> priv{};
  std::array<uint8_t, 32> pub{};
  ~X25519Key() { OPENSSL_cleanse(priv.data(), priv.size()); }
};

// A fresh key pair, or the pair for a given private key (tests replay fixed traces).
std::optional<X25519Key> x25519Generate();
std::optional<X25519Key> x25519FromPrivate(ByteView priv);
// Empty when the peer's value is not a usable point (all-zero result included).
Bytes x25519Shared(const X25519Key& own, ByteView peerPublic);

void randomBytes(std::span<uint8_t> out);
void wipe(Bytes& b);

// Checks a TLS 1.3 CertificateVerify signature (RFC 8446 4.4.3) made with the key of `leaf`
// under `scheme` over the transcript hash: ECDSA, RSA-PSS and Ed25519 through OpenSSL, ML-DSA
// (0x0904-0x0906, whose keys OpenSSL does not read) through our own verifier. False for a
// scheme this client does not accept or a key of another kind than the scheme's.
bool verifyHandshakeSignature(X509* leaf, uint16_t scheme, ByteView transcriptHash, ByteView signature);

// One direction's record protection: the key, the static IV and the sequence number.
class Aead {
 public:
  Aead() = default;
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  bool init(const EVP_CIPHER* cipher, ByteView key, ByteView iv, bool encrypt);
  // Seals `in` followed by the one byte `trailer` into `out` (len + 1 bytes; `out` may be
  // `in`) and writes the 16-byte tag: a TLS 1.3 record's content and inner type in one pass.
  bool seal(ByteView aad, const uint8_t* in, size_t len, uint8_t trailer, uint8_t* out, uint8_t* tag);
  // Opens into `out` (may be `in`); false when the tag does not match.
  bool open(ByteView aad, const uint8_t* in, size_t len, const uint8_t* tag, uint8_t* out);
  uint64_t sequence() const { return seq_; }

 private:
  void nonce(uint8_t out[12]) const;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::array<uint8_t, 12> iv_{};
  uint64_t seq_ = 0;
  bool encrypt_ = false;
};

inline constexpr size_t kTagLen = 16;

// The record protection a traffic secret gives (its "key" and "iv"), or null when OpenSSL
// cannot set it up.
std::unique_ptr<Aead> trafficAead(const SuiteInfo& suite, ByteView secret, bool encrypt);

}  // namespace vlm::core::tls13
