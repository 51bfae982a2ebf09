#include "tls13/verify.hpp"

#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "net/address.hpp"

namespace vlm::core::tls13 {

CertificateCheck chainCheck(std::shared_ptr<X509_STORE> store, std::string name) {
  return [store = std::move(store), name = std::move(name)](const std::vector<X509*>& chain) -> std::string {
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    std::string why;
    if (!ctx || !untrusted || X509_STORE_CTX_init(ctx, store.get(), chain.front(), untrusted) != 1) {
      why = "tls: certificate check unavailable";
    } else {
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
      if (IpAddr::parse(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
      }
      if (X509_verify_cert(ctx) != 1) {
        why = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
      }
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    return why;
  };
}

}  // namespace vlm::core::tls13
