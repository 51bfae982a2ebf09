#include "tls13/verify.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "net/address.hpp"
#include "platform/platform.hpp"

namespace vlm::core::tls13 {

namespace {

// OpenSSL 3.0 cannot build a chain from a leaf whose key it cannot decode (an ML-DSA key, say:
// it needs the key to ask whether the leaf signed itself). For such a leaf the chain is built
// and checked (names, times, purposes, the issuers up to a root) for a copy carrying a stand-in
// EC key, the copy's own signature, broken by the swap, being the one error forgiven; the real
// leaf must then verify under the key of the issuer that chain chose.
int forgiveStandInSignature(int ok, X509_STORE_CTX* ctx) {
  if (!ok && X509_STORE_CTX_get_error_depth(ctx) == 0 && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_CERT_SIGNATURE_FAILURE) return 1;
  return ok;
}

std::string verifyChain(X509_STORE* store, X509* leaf, STACK_OF(X509)* untrusted, const std::string& name) {
  X509* target = leaf;
  EVP_PKEY* standInKey = nullptr;
  const bool unreadableKey = X509_get0_pubkey(leaf) == nullptr;
  ERR_clear_error();
  if (unreadableKey) {
    target = X509_dup(leaf);
    standInKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!target || !standInKey || X509_set_pubkey(target, standInKey) != 1) {
      X509_free(target);
      EVP_PKEY_free(standInKey);
      return "tls: certificate check unavailable";
    }
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::string why;
  if (!ctx || X509_STORE_CTX_init(ctx, store, target, untrusted) != 1) {
    why = "tls: certificate check unavailable";
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (IpAddr::parse(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    if (unreadableKey) X509_STORE_CTX_set_verify_cb(ctx, forgiveStandInSignature);
    if (X509_verify_cert(ctx) != 1) {
      why = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx)));
    } else if (unreadableKey) {
      STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx);
      X509* issuer = built && sk_X509_num(built) > 1 ? sk_X509_value(built, 1) : nullptr;
      EVP_PKEY* issuerKey = issuer ? X509_get0_pubkey(issuer) : nullptr;
      if (!issuerKey || X509_verify(leaf, issuerKey) != 1) why = "certificate verify failed: certificate signature failure";
    }
  }
  X509_STORE_CTX_free(ctx);
  if (unreadableKey) {
    X509_free(target);
    EVP_PKEY_free(standInKey);
  }
  ERR_clear_error();
  return why;
}

}  // namespace

CertificateCheck chainCheck(std::shared_ptr<X509_STORE> store, std::string name) {
  return [store = std::move(store), name = std::move(name)](const std::vector<X509*>& chain) -> std::string {
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    if (!untrusted) return "tls: certificate check unavailable";
    for (size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted, chain[i]);
    std::string why = verifyChain(store.get(), chain.front(), untrusted, name);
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
