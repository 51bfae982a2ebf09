// The system's trust for TLS clients built on OpenSSL. Linux: OpenSSL's default locations,
// added to the client's store. Windows: the system's chain engine judges each server's chain
// (roots Windows fetches on demand, missing intermediates, the Disallowed store, the SSL policy
// for the server's name), as the browser's is judged; curl is built without a bundle there.
#pragma once

struct x509_store_st;  // OpenSSL's X509_STORE
struct ssl_ctx_st;     // OpenSSL's SSL_CTX

namespace vlm::platform {

// Whether the system judges chains itself (Windows): the client's store then holds only the
// anchors it was told to trust besides, and judgeBySystem goes on each context.
bool systemJudgesChains();

// Adds the system's roots to `store` where OpenSSL judges chains (Linux); certificates that do
// not parse are skipped. Nothing where the system judges them.
void addSystemRoots(x509_store_st* store);

// Where the system judges chains, makes `ctx` ask it (after the context's own anchors, checked
// by OpenSSL); nothing elsewhere.
void judgeBySystem(ssl_ctx_st* ctx);

}  // namespace vlm::platform
