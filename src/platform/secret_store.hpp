// Protection of small secrets the page keeps (the remembered password): AES-256-GCM under a
// per-user key held in a 0600 key file of the data folder. The protected form is text
// ("v1:" + Base64 of nonce, cipher text and tag) and safe to store anywhere.
#pragma once

#include <string>

#include "util/error.hpp"

namespace vlm::platform {

class SecretStore {
 public:
  // `keyPath` is created (0600, 32 random bytes) on first use.
  explicit SecretStore(std::string keyPath) : keyPath_(std::move(keyPath)) {}
  Result<std::string> protect(const std::string& plain);
  // Fails when the text was not made by this user's key (or was altered).
  Result<std::string> unprotect(const std::string& sealed);

 private:
  Result<std::string> key(bool create);
  std::string keyPath_;
};

}  // namespace vlm::platform
