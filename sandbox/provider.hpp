// The sandbox provider: one HTTPS server answering the service API, the account site, the
// remote lists and the check endpoints under several velmora.test names, with users,
// entitlements, leases and fault switches held in memory. Admin requests (fault switches,
// line control) go to the name admin.velmora.test only.
#pragma once

#include <memory>
#include <string>

#include "sandbox/line.hpp"
#include "sandbox/pki.hpp"
#include "util/error.hpp"

namespace vlm::sandbox {

struct ProviderOptions {
  std::string listenHost = "127.0.0.1";
  int port = 0;  // 0: a free port
  Pki pki;
  Line* line = nullptr;   // may be null: connection answers then fail with 503
  std::string loginSecret;
  std::string deviceID = "velmora-desktop-linux";
  // The proxy core served at "/down/deps/velmora-new-core-linux-amd64" for repairs by
  // download (empty: that path answers 404).
  std::string coreFile;
  // An installer served at the "-setup.exe" places of the update on offer, in its serving mode
  // (empty: those places answer 404).
  std::string windowsInstaller;
  // A folder made by sandbox/signed-update: with it the update is served signed (the Debian
  // package and its ".sig" from there, the installer's signed forms from there when it has
  // them) in the signature mode of the update switch, and the client settings name its
  // publisher (update_signer_sha256, update_keyring). Empty: updates are served unsigned.
  std::string signedUpdate;
};

class Provider {
 public:
  explicit Provider(ProviderOptions options);
  ~Provider();
  Result<int> start();
  void stop();
  int port() const;
  // The client settings (JSON text) that point a client at this provider.
  std::string clientSettings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Names the provider answers on, each mapped to its port in the client settings.
inline constexpr const char* kNames[] = {"api", "api2", "api3", "lists", "check", "admin", "line", "code", "bucket", "objects", "raw"};

}  // namespace vlm::sandbox
