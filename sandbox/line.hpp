// The sandbox's real line: Debian's v2ray as a VLESS + TLS server on a free loopback port,
// with a freedom outbound whose static DNS makes every velmora.test name reach 127.0.0.1 —
// only through the line, since nothing else can resolve those names. Clients reach it through
// a TCP front on the line's public port, which can play a faulty network or server: drop every
// TLS hello naming a velmora.test server ("sni"), drop every connection at once ("tls"), not
// listen at all ("tcp"); or the line itself can lose its outbound ("proxy").
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <sys/types.h>

#include "sandbox/pki.hpp"
#include "util/error.hpp"

namespace vlm::sandbox {

class Line {
 public:
  Line(std::string dir, Pki pki, std::string uuid);
  ~Line();

  // Starts v2ray and waits (at most 10 s) until it accepts connections.
  Result<> start();
  void stop();
  bool running();
  int port() const { return port_; }
  // "" (healthy), "sni", "tls", "tcp" or "proxy"; restarts v2ray when its outbound changes.
  Result<> setFault(const std::string& fault);
  const std::string& uuid() const { return uuid_; }

 private:
  std::string dir_;
  Pki pki_;
  std::string uuid_;
  Result<> startLocked();
  void stopLocked();
  Result<> openFrontLocked();
  void closeFrontLocked();

  int port_ = 0;         // the front, which clients dial
  int backendPort_ = 0;  // v2ray
  pid_t pid_ = -1;
  std::string fault_;
  int frontFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::thread front_;
  std::mutex mu_;
};

}  // namespace vlm::sandbox
