// Certificate checks for the handshake: the usual one, a chain to a trusted root that names
// the server, for TLS without Reality.
#pragma once

#include <openssl/x509_vfy.h>

#include <expected>
#include <memory>
#include <string>

#include "tls13/handshake.hpp"

namespace vlm::core::tls13 {

// `store` is shared by every connection of an outbound and outlives them. `name` is a host
// name or an IP address.
CertificateCheck chainCheck(std::shared_ptr<X509_STORE> store, std::string name);

// The roots to trust: the PEM text and the file when given (either or both), else the
// system's store. Built from libcrypto alone, so an outbound on our own client never starts
// OpenSSL's TLS library. The error says what could not be loaded.
std::expected<std::shared_ptr<X509_STORE>, std::string> trustStore(const std::string& pem, const std::string& file);

}  // namespace vlm::core::tls13
