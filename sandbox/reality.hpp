// The sandbox line's Reality material: the line's X25519 key pair and short id, and the
// camouflage site a client the front does not recognise is handed to. The front itself is a Go
// program (sandbox/realityfront) the line starts.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace vlm::sandbox {

struct RealityKeys {
  std::array<uint8_t, 32> privateKey{};
  std::string publicKey;  // base64url, unpadded, as configurations carry it
  std::array<uint8_t, 8> shortId{};
  std::string shortIdHex;
};

Result<RealityKeys> makeRealityKeys();

// A loopback HTTPS site answering every request with a small page: what a prober meets.
class CamouflageSite {
 public:
  CamouflageSite(std::string certFile, std::string keyFile);
  ~CamouflageSite();
  Result<int> start();  // the port
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlm::sandbox
