// The sandbox's real line: a Reality front (a Go program on Go's crypto/tls, built beside
// velmora-sandbox from sandbox/realityfront) on the line's public port whose authenticated clients reach Debian's v2ray as a VLESS server in clear on a free
// loopback port, with a freedom outbound whose static DNS makes every velmora.test name reach
// 127.0.0.1 — only through the line, since nothing else can resolve those names. Anyone else
// meets the camouflage site. Beside it runs the line's Hysteria 2 server (a Go program on
// quic-go, built beside velmora-sandbox) on a UDP port of its own, with the same reach, taking
// the passwords handed out per lease; anyone else meets its ordinary web page. The front can
// play a faulty network or server: drop every TLS hello naming a velmora.test server ("sni"), drop every connection at once ("tls"), not
// listen at all ("tcp"), answer a client it recognised with a proof made with another key (a
// Reality server that is not the line's, "proof"); or the line itself can lose its outbound ("proxy", which also makes
// the Hysteria 2 server refuse every request after authentication).
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <sys/types.h>

#include <memory>

#include "sandbox/pki.hpp"
#include "sandbox/reality.hpp"
#include "util/error.hpp"

namespace vlm::sandbox {

// The server names the line accepts: every name its SNI options offer.
inline constexpr const char* kRealityNames[] = {"line.velmora.test", "cdn.velmora.test"};

class Line {
 public:
  Line(std::string dir, Pki pki, std::string uuid, RealityKeys keys);
  ~Line();

  // Starts v2ray and the Hysteria 2 server and waits (at most 10 s each) until they listen.
  Result<> start();
  void stop();
  bool running();
  int port() const { return port_; }
  // "" (healthy), "sni", "tls", "tcp", "proxy" or "proof"; restarts v2ray when its outbound changes.
  Result<> setFault(const std::string& fault);
  const std::string& uuid() const { return uuid_; }
  const RealityKeys& reality() const { return *keys_; }
  // The Hysteria 2 server's UDP port (0 before the first start); it stays across restarts.
  int hy2Port();
  // Lets `password` authenticate from now on (one per lease).
  Result<> grantHy2Password(const std::string& password);

 private:
  std::string dir_;
  Pki pki_;
  std::string uuid_;
  std::shared_ptr<const RealityKeys> keys_;
  CamouflageSite camouflage_;
  int camouflagePort_ = 0;
  Result<> startLocked();
  void stopLocked();
  Result<> openFrontLocked();
  void closeFrontLocked();

  Result<> startHy2Locked();
  Result<> startBackendLocked();  // v2ray on backendPort_, listening within 10 s
  int hy2Port_ = 0;
  pid_t hy2Pid_ = -1;
  std::string hy2Passwords_;  // the file's content
  int port_ = 0;         // the front, which clients dial
  int backendPort_ = 0;  // v2ray
  pid_t pid_ = -1;
  std::string fault_;
  pid_t frontPid_ = -1;
  std::mutex mu_;
};

}  // namespace vlm::sandbox
