/*
 * Seals short texts with AES-256-GCM so that they can be stored and opened later under the same
 * key file. Both directions get the key through key(), and only sealing lets it create one. The
 * sealed buffer is nonce, cipher text, then tag, and both methods must agree on that layout.
 */
#include "platform/secret_store.hpp"

#include <array>
#include <openssl/evp.h>

#include "platform/random.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

namespace vlm::platform {
namespace {

constexpr size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;
constexpr char kPrefix[] = "v1:";


}  // namespace

Result<std::string> SecretStore::key(bool create) {
  if (auto existing = files::readAll(keyPath_, 1024)) {
    // A file of the wrong length is refused, not replaced: a new key could not open texts sealed
    // under the old one.
    if (existing->size() == kKeyBytes) return *existing;
    return fail("密钥文件已损坏");
  }
  if (!create) return fail("没有可用的密钥");
  std::array<uint8_t, kKeyBytes> bytes{};
  systemRandom().fill(bytes);
  std::string k(reinterpret_cast<char*>(bytes.data()), bytes.size());
  auto slash = keyPath_.find_last_of('/');
  if (slash != std::string::npos) (void)files::makeDirs(keyPath_.substr(0, slash), 0700);
  if (auto w = files::writeAtomic(keyPath_, k, 0600); !w) return std::unexpected(w.error());
  return k;
}

Result<std::string> SecretStore::protect(const std::string& plain) {
  auto k = key(true);
  if (!k) return std::unexpected(k.error());
  std::array<uint8_t, kNonceBytes> nonce{};
  // GCM needs a different nonce for each text under one key; it is not secret, so it travels in
  // front.
  systemRandom().fill(nonce);
  // A text of 5 bytes takes 12 + 5 + 16 = 33 bytes here.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  auto* body = reinterpret_cast<unsigned char*>(out.data()) + kNonceBytes;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(k->data()), nonce.data()) == 1 &&
            EVP_EncryptUpdate(ctx, body, &n, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, body + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("无法保护密码");
  return std::string(kPrefix) + crypto::base64(out);
}

Result<std::string> SecretStore::unprotect(const std::string& sealed) {
  if (!sealed.starts_with(kPrefix)) return fail("无法读取已保存的密码");
  auto raw = crypto::fromBase64(sealed.substr(sizeof kPrefix - 1));
  // No key is created here, as a new one could not open an existing text.
  auto k = key(false);
  // Fewer than 28 bytes would make the subtraction below wrap around; exactly 28 is a sealed empty
  // text.
  if (!raw || !k || raw->size() < kNonceBytes + kTagBytes) return fail("无法读取已保存的密码");
  const size_t len = raw->size() - kNonceBytes - kTagBytes;
  auto* data = reinterpret_cast<unsigned char*>(raw->data());
  std::string plain(len, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // The tag must be set before the final call, which checks it; until that succeeds, the decrypted
  // bytes are unverified and must not be returned.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(k->data()), data) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, data + kNonceBytes, static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, data + kNonceBytes + len) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("无法读取已保存的密码");
  return plain;
}

}  // namespace vlm::platform
