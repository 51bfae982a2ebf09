// Windows keeps the key itself: DPAPI binds the protected form to the user's logon (and this
// machine), so nothing key-like lies in the data folder. The protected form is "dpapi:" +
// Base64 of the blob; the key file path is not used here.
#include "platform/secret_store.hpp"

#include <windows.h>
#include <dpapi.h>


#include "platform/windows/wide.hpp"
#include "util/crypto.hpp"

namespace vlm::platform {
namespace {

constexpr char kPrefix[] = "dpapi:";
// Ties the blob to this use, so a blob another program protected for the user is refused.
constexpr char kPurpose[] = "Velmora remembered password";


DATA_BLOB blobOf(const std::string& s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

}  // namespace

Result<std::string> SecretStore::protect(const std::string& plain) {
  std::string purpose = kPurpose;
  DATA_BLOB in = blobOf(plain), entropy = blobOf(purpose), out{};
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail("无法保护密码");
  }
  std::string sealed(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return kPrefix + crypto::base64(sealed);
}

Result<std::string> SecretStore::unprotect(const std::string& sealed) {
  if (!sealed.starts_with(kPrefix)) return fail("无法读取已保存的密码");
  auto bytes = crypto::fromBase64(sealed.substr(sizeof kPrefix - 1));
  if (!bytes) return fail("无法读取已保存的密码");
  std::string purpose = kPurpose;
  DATA_BLOB in = blobOf(*bytes), entropy = blobOf(purpose), out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return fail("无法读取已保存的密码");
  }
  std::string plain(reinterpret_cast<char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return plain;
}

}  // namespace vlm::platform
