// Windows judges a server's chain with its own chain engine: roots it fetches on demand
// (a fresh machine's "ROOT" store is nearly empty), intermediates the server left out, the
// Disallowed store, and the SSL policy for the server's name. OpenSSL's own check is kept for
// the anchors the program was told to trust besides (the settings' extra CA file).
#include "platform/tls_roots.hpp"

// CERT_CHAIN_PARA's time limit for fetching what a chain lacks.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "platform/windows/chain_engine.hpp"
#include "platform/windows/wide.hpp"

namespace vlm::platform {
namespace {

std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The name the connection expects: what OpenSSL was told, else the name the hello carried
// (curl checks the name itself after the handshake; the policy then checks it too).
std::string expectedName(X509_STORE_CTX* ctx) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return host;
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    std::string out = ip;
    OPENSSL_free(ip);
    return out;
  }
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* sni = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
  return sni ? sni : "";
}

}  // namespace

bool win::systemAcceptsChain(const std::vector<std::string>& chain, const std::string& name) {
  if (chain.empty() || chain[0].empty()) return false;
  PCCERT_CONTEXT leaf = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                     reinterpret_cast<const BYTE*>(chain[0].data()), static_cast<DWORD>(chain[0].size()));
  if (!leaf) return false;
  HCERTSTORE sent = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  for (size_t i = 1; sent && i < chain.size(); ++i) {
    CertAddEncodedCertificateToStore(sent, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(chain[i].data()),
                                     static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_ALWAYS, nullptr);
  }
  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  para.dwUrlRetrievalTimeout = 15000;  // fetching what the chain lacks has its limit
  PCCERT_CHAIN_CONTEXT built = nullptr;
  bool ok = CertGetCertificateChain(nullptr, leaf, nullptr, sent, &para, 0, nullptr, &built) != 0;
  if (ok) {
    std::wstring wname = win::wide(name);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = wname.empty() ? nullptr : wname.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, built, &policy, &status) && status.dwError == 0;
    CertFreeCertificateChain(built);
  }
  if (sent) CertCloseStore(sent, 0);
  CertFreeCertificateContext(leaf);
  return ok;
}

namespace {

int judge(X509_STORE_CTX* ctx, void*) {
  X509_STORE* own = X509_STORE_CTX_get0_store(ctx);
  STACK_OF(X509_OBJECT)* anchors = own ? X509_STORE_get0_objects(own) : nullptr;
  if (anchors && sk_X509_OBJECT_num(anchors) > 0 && X509_verify_cert(ctx) == 1) return 1;
  ERR_clear_error();
  std::vector<std::string> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf) chain.push_back(derOf(leaf));
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* c = sk_X509_value(rest, i);
      if (!leaf || X509_cmp(c, leaf) != 0) chain.push_back(derOf(c));
    }
  }
  if (win::systemAcceptsChain(chain, expectedName(ctx))) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_UNTRUSTED);
  return 0;
}

}  // namespace

bool systemJudgesChains() { return true; }

void addSystemRoots(X509_STORE*) {}

void judgeBySystem(ssl_ctx_st* ctx) { SSL_CTX_set_cert_verify_callback(ctx, judge, nullptr); }

}  // namespace vlm::platform
