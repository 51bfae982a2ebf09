#include "tls13/verify.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "net/address.hpp"
#include "platform/platform.hpp"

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

std::expected<std::shared_ptr<X509_STORE>, std::string> trustStore(const std::string& pem, const std::string& file) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return std::unexpected(std::string("create a trust store"));
  if (!pem.empty()) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    while (X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
      if (X509_STORE_add_cert(store.get(), cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the loop ends on a "no start line" error
    if (added == 0) return std::unexpected(std::string("no usable certificate in tls.certificate"));
  }
  if (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) {
    ERR_clear_error();
    return std::unexpected(fmt::format("load {}", file));
  }
  if (pem.empty() && file.empty() && !platform::addSystemRoots(store.get())) {
    return std::unexpected(std::string("load the system trust store"));
  }
  return store;
}

}  // namespace vlm::core::tls13
