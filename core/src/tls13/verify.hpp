// Certificate checks for the handshake: the usual one, a chain to a trusted root that names
// the server, for TLS without Reality.
#pragma once

#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "tls13/handshake.hpp"

namespace vlm::core::tls13 {

// `store` is shared by every connection of an outbound and outlives them. `name` is a host
// name or an IP address.
CertificateCheck chainCheck(std::shared_ptr<X509_STORE> store, std::string name);

}  // namespace vlm::core::tls13
