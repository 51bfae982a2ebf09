// The sandbox line's Reality front, built on OpenSSL's TLS 1.3 server and nothing of the
// core. For each connection it peeks at the ClientHello (leaving it in the socket) and
// decides before any handshake: a client whose session id opens with the line's private key
// (known short id, time stamp within a minute, a server name the line accepts) is answered
// by OpenSSL with a fresh Ed25519 certificate whose signature field is the HMAC the protocol
// defines, and its decrypted stream goes to the VLESS backend in clear; any other connection
// is handed byte for byte to the camouflage site, a real TLS site with its own certificate.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/error.hpp"

namespace vlm::sandbox {

struct RealityKeys {
  std::array<uint8_t, 32> privateKey{};
  std::string publicKey;  // base64url, unpadded, as configurations carry it
  std::array<uint8_t, 8> shortId{};
  std::string shortIdHex;
};

Result<RealityKeys> makeRealityKeys();

// What the front decided about one ClientHello (the whole handshake message).
struct RealityVerdict {
  bool authenticated = false;
  std::vector<uint8_t> authKey;
  std::string serverName;
  std::string why;  // for the line's log when not authenticated
};

RealityVerdict judgeClientHello(const uint8_t* hello, size_t len, const RealityKeys& keys, const std::set<std::string>& names,
                                int64_t nowSeconds);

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

// Serves one accepted client of the line to its end (blocking; run on a thread of its own).
void serveReality(int client, const RealityKeys& keys, const std::set<std::string>& names, int backendPort, int camouflagePort);

}  // namespace vlm::sandbox
