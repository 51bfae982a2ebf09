#include "reality/reality.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace vlm::core::reality {
namespace {

using tls13::Bytes;
using tls13::ByteView;

// The version a server may pin a range of clients to; this is what we claim to be.
constexpr uint8_t kVersion[3] = {25, 9, 11};

int base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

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

std::expected<std::array<uint8_t, 32>, std::string> parsePublicKey(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  Bytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64UrlValue(c);
    if (v < 0) return std::unexpected(std::string("not base64url"));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (out.size() != 32 || (bits > 0 && (acc & ((1u << bits) - 1)) != 0)) {
    return std::unexpected(fmt::format("not 32 bytes of base64url (decodes to {} bytes)", out.size()));
  }
  std::array<uint8_t, 32> key{};
  std::memcpy(key.data(), out.data(), 32);
  return key;
}

std::expected<std::array<uint8_t, 8>, std::string> parseShortId(std::string_view text) {
  if (text.size() > 16) return std::unexpected(fmt::format("{} hex digits, at most 16 allowed", text.size()));
  if (text.size() % 2 != 0) return std::unexpected(std::string("an odd number of hex digits"));
  std::array<uint8_t, 8> id{};
  for (size_t i = 0; i < text.size(); i += 2) {
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, id[i / 2], 16);
    if (ec != std::errc() || p != text.data() + i + 2) return std::unexpected(std::string("not hex"));
  }
  return id;
}

std::expected<tls13::HandshakeOptions, std::string> prepare(const Options& o, uint32_t unixTime) {
  auto key = tls13::x25519Generate();
  if (!key) return std::unexpected(std::string("reality: no X25519 key"));
  tls13::HelloOptions h;
  h.serverName = o.serverName;
  h.alpn = o.alpn;
  tls13::randomBytes(h.random);
  h.keyShare = key->pub;  // the session id stays zero until sealed below
  Bytes hello = tls13::buildChromeHello(h);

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
  uint8_t plain[16] = {kVersion[0], kVersion[1], kVersion[2], 0,
                       static_cast<uint8_t>(unixTime >> 24), static_cast<uint8_t>(unixTime >> 16), static_cast<uint8_t>(unixTime >> 8),
                       static_cast<uint8_t>(unixTime)};
  std::memcpy(plain + 8, o.shortId.data(), 8);
  uint8_t sealed[32];
  if (!aesGcmSeal(*authKey, ByteView(h.random.data() + 20, 12), hello, plain, sealed)) {
    return std::unexpected(std::string("reality: sealing the session id failed"));
  }
  std::memcpy(hello.data() + tls13::kSessionIdOffset, sealed, 32);

  tls13::HandshakeOptions out;
  out.clientHello = std::move(hello);
  out.key = *key;
  OPENSSL_cleanse(key->priv.data(), key->priv.size());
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
    if (!sig || static_cast<size_t>(ASN1_STRING_length(sig)) != expected.size() ||
        CRYPTO_memcmp(ASN1_STRING_get0_data(sig), expected.data(), expected.size()) != 0) {
      return std::string(kNoProof);
    }
    return std::string();
  };
  return out;
}

}  // namespace vlm::core::reality
