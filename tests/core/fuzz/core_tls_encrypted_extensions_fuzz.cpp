// EncryptedExtensions bodies: parsed (an ALPN choice is one non-empty protocol taken from the
// input) or refused with a reason.
#include <cstdint>

#include "fuzz_check.hpp"
#include "tls13/messages.hpp"

using namespace vlm::core::tls13;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto ee = parseEncryptedExtensions(ByteView(data, size), error);
  if (!ee) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(ee->alpn.size() < 256);
  FUZZ_CHECK(ee->alpn.size() + 2 <= size);
  return 0;
}
