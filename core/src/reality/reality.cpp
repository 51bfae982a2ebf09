/*
 * Prepares one Reality connection before anything is sent: fresh key shares, a ClientHello with
 * its session id sealed, and the callback that judges the server's certificate. The order in
 * prepare() matters, because the seal covers the finished hello with its session id still zero,
 * and only then is the result written into it. The derived key links the two halves: it seals the
 * session id and later checks the server's proof, so the callback shares ownership of it and
 * outlives prepare().
 */
#include "reality/reality.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace vlm::core::reality {
namespace {

using tls13::Bytes;
using tls13::ByteView;

// The version a server may pin a range of clients to; this is what we claim to be.
constexpr uint8_t kVersion[3] = {25, 9, 11};

// Writes plain.size() + 16 bytes to `out`, the ciphertext and then the tag. The && chain stops at
// the first failing step, a null context included.
bool aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plain, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

std::expected<tls13::HandshakeOptions, std::string> prepare(const Options& o, uint32_t unixTime) {
  auto key = tls13::x25519Generate();
  auto hybrid = tls13::hybridGenerate();
  if (!key || !hybrid) return std::unexpected(std::string("reality: no X25519 key"));
  tls13::HelloOptions h;
  h.serverName = o.serverName;
  h.alpn = o.alpn;
  tls13::randomBytes(h.random);
  h.keyShare = key->pub;  // the session id stays zero until sealed below
  h.hybridShare = hybrid->share();
  Bytes hello = tls13::buildChromeHello(h);

  // An empty result means no shared secret came out of the configured key, so it must stop here,
  // before a key is derived from nothing.
  Bytes shared = tls13::x25519Shared(*key, o.publicKey);
  if (shared.empty()) return std::unexpected(std::string("reality: the public key is not a usable X25519 value"));
  // Wiped once the last holder (the certificate check) is gone.
  Bytes prk = tls13::hkdfExtract(EVP_sha256(), ByteView(h.random.data(), 20), shared);
  std::shared_ptr<Bytes> authKey(new Bytes(tls13::hkdfExpand(EVP_sha256(), prk, ByteView(reinterpret_cast<const uint8_t*>("REALITY"), 7), 32)),
                                 [](Bytes* b) {
                                   tls13::wipe(*b);
                                   delete b;
                                 });
  tls13::wipe(shared);
  tls13::wipe(prk);
  // Bytes 0 to 2 are the version, 3 is zero, 4 to 7 the time big-endian, 8 to 15 the short id. A
  // time of 0x01020304 is stored as 01 02 03 04.
  uint8_t plain[16] = {kVersion[0], kVersion[1], kVersion[2], 0,
                       static_cast<uint8_t>(unixTime >> 24), static_cast<uint8_t>(unixTime >> 16), static_cast<uint8_t>(unixTime >> 8),
                       static_cast<uint8_t>(unixTime)};
  std::memcpy(plain + 8, o.shortId.data(), 8);
  uint8_t sealed[32];
  // The nonce is the last 12 bytes of the 32-byte random, whose first 20 salted the key
  // derivation. The 16 bytes of plaintext and 16 of tag exactly fill the session id.
  if (!aesGcmSeal(*authKey, ByteView(h.random.data() + 20, 12), hello, plain, sealed)) {
    return std::unexpected(std::string("reality: sealing the session id failed"));
  }
  // Must follow the seal: the other side zeroes this field to rebuild the additional data, so
  // sealing over a filled one would not verify.
  std::memcpy(hello.data() + tls13::kSessionIdOffset, sealed, 32);

  tls13::HandshakeOptions out;
  out.clientHello = std::move(hello);
  out.key = *key;
  out.hybrid = std::move(hybrid);
  out.acceptUnofferedEd25519 = true;
  // Wipes only the local private key; the copy in `out.key` is needed to finish the handshake.
  OPENSSL_cleanse(key->priv.data(), key->priv.size());
  // Returns an empty string to accept and the failure text otherwise. `chain` must hold at least
  // one certificate, as front() is called unchecked.
  out.checkCertificate = [authKey](const std::vector<X509*>& chain) -> std::string {
    X509* leaf = chain.front();
    EVP_PKEY* pub = X509_get0_pubkey(leaf);
    uint8_t raw[32];
    size_t rawLen = sizeof raw;
    if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_ED25519 || EVP_PKEY_get_raw_public_key(pub, raw, &rawLen) != 1 || rawLen != 32) {
      return std::string(kNoProof);
    }
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, leaf);
    const Bytes expected = tls13::hmac(EVP_sha512(), *authKey, ByteView(raw, 32));
    // The length goes first because CRYPTO_memcmp reads expected.size() bytes from both sides.
    // HMAC-SHA512 gives 64 bytes, the size of an Ed25519 signature, so the proof fits that field.
    if (sig && static_cast<size_t>(ASN1_STRING_length(sig)) == expected.size() &&
        CRYPTO_memcmp(ASN1_STRING_get0_data(sig), expected.data(), expected.size()) == 0) {
      return std::string();
    }
    // A lone Ed25519 certificate that is not even signed by its own key is a Reality server's
    // proof made with another key; anything else is an ordinary site's certificate.
    const bool realityShaped = chain.size() == 1 && X509_verify(leaf, pub) != 1;
    // A failed X509_verify leaves entries in OpenSSL's per-thread error queue, which a later call
    // on this thread could mistake for its own.
    ERR_clear_error();
    return std::string(realityShaped ? kNotProven : kNoProof);
  };
  return out;
}

}  // namespace vlm::core::reality
