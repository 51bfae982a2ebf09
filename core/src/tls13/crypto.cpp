/*
 * Does the cryptography of a TLS 1.3 client on top of OpenSSL: key derivation, key agreement, the
 * check of the server's handshake signature and record protection. A suite code selects hash and
 * cipher; hmac feeds hkdfExtract and hkdfExpand, expandLabel wraps the latter, and trafficAead
 * uses expandLabel to turn a traffic secret into a ready Aead. Transcript runs alongside, and its
 * digest is what callers bind into secrets and signatures. Aead and Transcript own an OpenSSL
 * context and need init or begin before use.
 */
#include "tls13/crypto.hpp"

#include "pq/mldsa.hpp"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>

namespace vlm::core::tls13 {

namespace {

// Record protection set up from a fetched cipher spends less per record than from the legacy
// constant (about 8% of opening a 2 KiB record); fetched once and kept for the process.
const EVP_CIPHER* fetchedCipher(const char* name, const EVP_CIPHER* fallback) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  // When no provider offers the name, the legacy constant stands in, so the suite still works,
  // just with more setup cost per record.
  return c ? c : fallback;
}

}  // namespace

// The statics are filled on the first call and shared from then on. The two numbers are hash
// length and key length: 0x1302 means 48-byte secrets and a 32-byte AES key. hashLen has to agree
// with md, since callers size their secrets by it.
std::optional<SuiteInfo> suiteInfo(uint16_t code) {
  static const EVP_CIPHER* aes128 = fetchedCipher("AES-128-GCM", EVP_aes_128_gcm());
  static const EVP_CIPHER* aes256 = fetchedCipher("AES-256-GCM", EVP_aes_256_gcm());
  static const EVP_CIPHER* chacha = fetchedCipher("ChaCha20-Poly1305", EVP_chacha20_poly1305());
  switch (code) {
    case 0x1301: return SuiteInfo{EVP_sha256(), aes128, 32, 16};
    case 0x1302: return SuiteInfo{EVP_sha384(), aes256, 48, 32};
    case 0x1303: return SuiteInfo{EVP_sha256(), chacha, 32, 32};
    default: return std::nullopt;
  }
}

Bytes hash(const EVP_MD* md, ByteView data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) return {};
  out.resize(len);
  return out;
}

// The buffer starts at the largest digest size and is cut to what HMAC reports. A real result is
// never empty, so empty means failure, and hkdfExpand relies on that.
Bytes hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // An empty key still needs a valid pointer.
  static const uint8_t kNone = 0;
  if (!HMAC(md, key.empty() ? &kNone : key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len)) return {};
  out.resize(len);
  return out;
}

// An absent salt or input becomes a hash-length run of zeros, as the TLS 1.3 key schedule wants
// where there is no PSK. `zeros` is declared outside its block because `salt` goes on viewing it
// until the hmac call.
Bytes hkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  const size_t n = static_cast<size_t>(EVP_MD_get_size(md));
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(n, 0);
    salt = zeros;
  }
  if (ikm.empty()) {
    // Static for the same reason: the view outlives this block. 64 bytes cover the longest SHA-2
    // digest.
    static const uint8_t kZeros[64] = {};
    ikm = ByteView(kZeros, n);
  }
  return hmac(md, salt, ikm);
}

// Chains HMAC blocks, each over the previous block, the info and a counter from 1. With SHA-256
// and length 48, two rounds give 64 bytes and the last 16 are cut off.
Bytes hkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, size_t length) {
  const size_t n = static_cast<size_t>(EVP_MD_get_size(md));
  // The one-byte counter allows 255 blocks, 8160 bytes with SHA-256; a longer request would wrap
  // it and repeat counter values.
  if (length > 255 * n) return {};
  Bytes out;
  Bytes t;
  Bytes block;
  for (uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = hmac(md, prk, block);
    if (t.empty()) return {};
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  wipe(t);
  return out;
}

// Builds the length, the prefixed label and the context, the latter two behind one-byte sizes, so
// both must stay below 256 bytes. For "key", length 16 and no context the info is 00 10 09, the
// nine characters "tls13 key", then 00.
Bytes expandLabel(const EVP_MD* md, ByteView secret, std::string_view label, ByteView context, size_t length) {
  Bytes info;
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<uint8_t>(c));
  for (char c : label) info.push_back(static_cast<uint8_t>(c));
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return hkdfExpand(md, secret, info, length);
}

Transcript::~Transcript() { EVP_MD_CTX_free(ctx_); }

// May be called again: the old context is freed first. `kept` goes in ahead of anything added
// later, so the hash covers the messages in the order they were sent.
bool Transcript::begin(const EVP_MD* md, ByteView kept) {
  EVP_MD_CTX_free(ctx_);
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_ || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) return false;
  add(kept);
  return true;
}

void Transcript::add(ByteView data) {
  if (ctx_ && !data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
}

// Finalising ends a digest context, so this is done on a copy and ctx_ can take further messages.
// Empty before begin, or when OpenSSL fails.
Bytes Transcript::digest() const {
  if (!ctx_) return {};
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  const bool ok = copy && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, out.data(), &len) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) return {};
  out.resize(len);
  return out;
}

// The public half is computed from the private one, so the two cannot disagree. The EVP_PKEY is a
// temporary; the result carries raw bytes.
std::optional<X25519Key> x25519FromPrivate(ByteView priv) {
  if (priv.size() != 32) return std::nullopt;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  if (!key) return std::nullopt;
  X25519Key out;
  std::memcpy(out.priv.data(), priv.data(), 32);
  size_t len = 32;
  const bool ok = EVP_PKEY_get_raw_public_key(key, out.pub.data(), &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<X25519Key> x25519Generate() {
  std::array<uint8_t, 32> priv{};
  if (RAND_priv_bytes(priv.data(), static_cast<int>(priv.size())) != 1) return std::nullopt;
  auto k = x25519FromPrivate(priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  return k;
}

// The returned secret is the caller's to wipe. The OpenSSL free functions accept null, so a single
// cleanup path serves every way the setup can fail.
Bytes x25519Shared(const X25519Key& own, ByteView peerPublic) {
  if (peerPublic.size() != 32) return {};
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own.priv.data(), own.priv.size());
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size());
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  Bytes out(32);
  size_t len = out.size();
  const bool ok = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(mine);
  if (!ok) return {};
  // A low-order peer point gives all zeros: no secret at all (RFC 7748 6.1).
  uint8_t any = 0;
  // Folds all 32 bytes together without stopping early, so the time taken does not depend on where
  // the first nonzero byte is.
  for (uint8_t b : out) any |= b;
  if (any == 0) return {};
  return out;
}

void randomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // Without randomness no handshake is safe; never go on with predictable bytes.
    std::abort();
  }
}

// OPENSSL_cleanse is not dropped by the optimiser as a plain memset before a release may be. It
// covers size() bytes, so wipe before shrinking a buffer, not after.
void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

namespace {

// 64 spaces, the context string, a zero byte and the hash: 130 bytes with a 32-byte hash. The
// string names the server's role, so a signature made for another purpose does not pass here.
Bytes certificateVerifyContent(ByteView transcriptHash) {
  Bytes content(64, 0x20);
  for (char c : std::string_view("TLS 1.3, server CertificateVerify")) content.push_back(static_cast<uint8_t>(c));
  content.push_back(0);
  content.insert(content.end(), transcriptHash.begin(), transcriptHash.end());
  return content;
}

bool verifyMlDsa(X509* leaf, uint16_t scheme, ByteView transcriptHash, ByteView signature) {
  // The last branch takes whatever is left, which is right because the caller lets through 0x0904
  // to 0x0906 and nothing else.
  const pq::MlDsa want = scheme == 0x0904 ? pq::MlDsa::k44 : scheme == 0x0905 ? pq::MlDsa::k65 : pq::MlDsa::k87;
  auto key = pq::mldsaKeyOf(leaf);
  // The key in the certificate must be of the parameter set the scheme names; the signature does
  // not get to choose.
  if (!key || key->first != want) return false;
  const Bytes content = certificateVerifyContent(transcriptHash);
  return pq::mldsaVerify(want, key->second, content, {}, signature);
}

}  // namespace

// The scheme fixes hash, key type and padding, and the certificate's key must match them before
// any signature is checked. `key` is borrowed from the leaf and must not be freed.
bool verifyHandshakeSignature(X509* leaf, uint16_t scheme, ByteView transcriptHash, ByteView signature) {
  if (!leaf) return false;
  if (scheme >= 0x0904 && scheme <= 0x0906) return verifyMlDsa(leaf, scheme, transcriptHash, signature);
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  const EVP_MD* md = nullptr;
  int keyType = 0;
  bool pss = false;
  switch (scheme) {
    case 0x0403: md = EVP_sha256(); keyType = EVP_PKEY_EC; break;
    case 0x0503: md = EVP_sha384(); keyType = EVP_PKEY_EC; break;
    case 0x0603: md = EVP_sha512(); keyType = EVP_PKEY_EC; break;
    case 0x0804: md = EVP_sha256(); keyType = EVP_PKEY_RSA; pss = true; break;
    case 0x0805: md = EVP_sha384(); keyType = EVP_PKEY_RSA; pss = true; break;
    case 0x0806: md = EVP_sha512(); keyType = EVP_PKEY_RSA; pss = true; break;
    // md stays null: Ed25519 hashes internally, and OpenSSL refuses a separate digest for it.
    case 0x0807: keyType = EVP_PKEY_ED25519; break;
    default: return false;  // PKCS#1 v1.5 and SHA-1 are not allowed in TLS 1.3
  }
  if (!key || EVP_PKEY_get_base_id(key) != keyType) return false;
  if (keyType == EVP_PKEY_EC) {
    // Each ECDSA scheme names its curve as well as its hash.
    char group[64] = {};
    size_t glen = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &glen) != 1) return false;
    const std::string_view g(group, glen);
    const std::string_view want = scheme == 0x0403 ? "prime256v1" : scheme == 0x0503 ? "secp384r1" : "secp521r1";
    if (g != want) return false;
  }
  const Bytes content = certificateVerifyContent(transcriptHash);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    // PSS parameters are pinned, not read from the signature: the salt is as long as the digest
    // and MGF1 uses the same hash, as TLS 1.3 requires.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), content.data(), content.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

// Restarts the sequence at zero, so it must be given a fresh key: the same key and IV again would
// repeat nonces. The IV length is checked here; the key must have the length the cipher expects.
bool Aead::init(const EVP_CIPHER* cipher, ByteView key, ByteView iv, bool encrypt) {
  if (iv.size() != iv_.size()) return false;
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = EVP_CIPHER_CTX_new();
  encrypt_ = encrypt;
  seq_ = 0;
  std::memcpy(iv_.data(), iv.data(), iv_.size());
  if (!ctx_) return false;
  // The key schedule is set up once; each record then only changes the nonce.
  return EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1;
}

// XORs the sequence number, big-endian, into the last eight IV bytes. For record 258 (0x0102),
// byte 11 is XORed with 02 and byte 10 with 01.
void Aead::nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
}

// Passing a null cipher and key keeps the key schedule and sets just the nonce. The trailer goes
// through a second update that continues the same stream, so content and type need not be copied
// together first.
bool Aead::seal(ByteView aad, const uint8_t* in, size_t len, uint8_t trailer, uint8_t* out, uint8_t* tag) {
  if (!ctx_ || !encrypt_) return false;
  uint8_t n[12];
  nonce(n);
  int outl = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 1) != 1) return false;
  if (EVP_CipherUpdate(ctx_, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (len > 0 && EVP_CipherUpdate(ctx_, out, &outl, in, static_cast<int>(len)) != 1) return false;
  // GCM and ChaCha20-Poly1305 are stream modes: each update writes as many bytes as it takes.
  if (EVP_CipherUpdate(ctx_, out + len, &outl, &trailer, 1) != 1) return false;
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx_, out + len + 1, &fin) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen), tag) != 1) return false;
  // Counted after success alone, so the number stays in step with the records the peer will see.
  ++seq_;
  return true;
}

// Plaintext is written to `out` before the tag is compared, which happens in the final call. On
// false the caller must discard `out`. The sequence stays put, and the tag has to be set before
// that final call.
bool Aead::open(ByteView aad, const uint8_t* in, size_t len, const uint8_t* tag, uint8_t* out) {
  if (!ctx_ || encrypt_) return false;
  uint8_t n[12];
  nonce(n);
  int outl = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, n, 0) != 1) return false;
  if (EVP_CipherUpdate(ctx_, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (len > 0 && EVP_CipherUpdate(ctx_, out, &outl, in, static_cast<int>(len)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), const_cast<uint8_t*>(tag)) != 1) return false;
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx_, out + outl, &fin) != 1) return false;
  ++seq_;
  return true;
}

// The secret stays with the caller; the derived key is wiped because the cipher context holds its
// own schedule by then. Both directions start at sequence zero.
std::unique_ptr<Aead> trafficAead(const SuiteInfo& suite, ByteView secret, bool encrypt) {
  auto a = std::make_unique<Aead>();
  Bytes key = expandLabel(suite.md, secret, "key", {}, suite.keyLen);
  Bytes iv = expandLabel(suite.md, secret, "iv", {}, 12);
  const bool ok = a->init(suite.cipher, key, iv, encrypt);
  wipe(key);
  return ok ? std::move(a) : nullptr;
}

}  // namespace vlm::core::tls13
