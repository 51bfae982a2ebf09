// The sandbox's test certificate authority: a CA made at start and one server certificate,
// signed by it, covering every name under velmora.test. Files live in the given folder.
#pragma once

#include <string>

#include "util/error.hpp"

namespace vlm::sandbox {

struct Pki {
  std::string caCert;      // PEM path of the CA certificate (what clients trust)
  std::string serverCert;  // PEM path of the server certificate (names under velmora.test)
  std::string serverKey;
  std::string caPem;       // the CA certificate's text
};

// Made with the openssl command; fails when it is missing or refuses.
Result<Pki> makePki(const std::string& dir);

}  // namespace vlm::sandbox
