// Certificate bodies: at most 16 non-empty entries that together fit in the input, or a
// refusal with a reason. Each entry then goes through OpenSSL's DER parser, as the handshake
// does, which must not read past it. The same bytes as a CompressedCertificate body inflate
// to no more than the limit, or are refused with a reason.
#include <openssl/x509.h>

#include <cstdint>

#include "fuzz_check.hpp"
#include "tls13/messages.hpp"

using namespace vlm::core::tls13;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto inflated = decompressCertificate(ByteView(data, size), 1 << 16, error);
  FUZZ_CHECK(inflated ? inflated->size() <= (1 << 16) : !error.empty());
  error.clear();
  auto certs = parseCertificate(ByteView(data, size), error);
  if (!certs) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(!certs->empty() && certs->size() <= 16);
  size_t total = 0;
  for (const auto& c : *certs) {
    FUZZ_CHECK(!c.empty());
    total += c.size() + 5;
    const unsigned char* p = c.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.size()));
    FUZZ_CHECK(p >= c.data() && p <= c.data() + c.size());
    X509_free(x);
  }
  FUZZ_CHECK(total + 4 <= size);
  return 0;
}
