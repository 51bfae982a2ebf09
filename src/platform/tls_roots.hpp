// The system's trusted root certificates for TLS clients built on OpenSSL: OpenSSL's default
// locations on Linux, the certificate store "ROOT" on Windows (where OpenSSL has no default
// locations of its own and curl is built without a bundle).
#pragma once

struct x509_store_st;  // OpenSSL's X509_STORE

namespace vlm::platform {

// Adds them to `store`; certificates that do not parse are skipped.
void addSystemRoots(x509_store_st* store);

}  // namespace vlm::platform
