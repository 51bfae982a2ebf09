// The sandbox's real line: Debian's v2ray as a VLESS + TLS server on a free loopback port,
// with a freedom outbound whose static DNS makes every velmora.test name reach 127.0.0.1 —
// only through the line, since nothing else can resolve those names.
#pragma once

#include <mutex>
#include <string>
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
  const std::string& uuid() const { return uuid_; }

 private:
  std::string dir_;
  Pki pki_;
  std::string uuid_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::mutex mu_;
};

}  // namespace vlm::sandbox
