/*
 * Takes trusted roots from OpenSSL's default paths; the system itself judges no chains here.
 */
#include "platform/tls_roots.hpp"

#include <openssl/x509_vfy.h>

namespace vlm::platform {

bool systemJudgesChains() { return false; }

void addSystemRoots(X509_STORE* store) { X509_STORE_set_default_paths(store); }

void judgeBySystem(ssl_ctx_st*) {}

}  // namespace vlm::platform
