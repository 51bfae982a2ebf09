#include "platform/tls_roots.hpp"

#include <openssl/x509_vfy.h>

namespace vlm::platform {

void addSystemRoots(X509_STORE* store) { X509_STORE_set_default_paths(store); }

}  // namespace vlm::platform
