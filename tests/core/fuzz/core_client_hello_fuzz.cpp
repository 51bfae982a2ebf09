// The sniffers on arbitrary bytes: a found name is a valid lower-case domain, and what was
// found in some bytes is still found, the same, when more bytes follow.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "net/address.hpp"
#include "sniff/sniff.hpp"

using namespace vlm::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto t = sniff::tlsClientHello(in);
  if (t.status == sniff::Status::Found) {
    FUZZ_CHECK(t.protocol == "tls");
    FUZZ_CHECK(t.domain.empty() || validDomainName(t.domain));
    for (char c : t.domain) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    std::vector<uint8_t> longer(data, data + size);
    longer.insert(longer.end(), {0x17, 0x03, 0x03, 0x00, 0x01, 0x00});
    auto again = sniff::tlsClientHello(longer);
    FUZZ_CHECK(again.status == sniff::Status::Found && again.domain == t.domain);
  }
  auto a = sniff::any(in);
  if (a.status == sniff::Status::Found) FUZZ_CHECK(a.domain.empty() || validDomainName(a.domain));
  return 0;
}
