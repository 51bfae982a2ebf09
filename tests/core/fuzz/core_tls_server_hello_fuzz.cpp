// ServerHello bodies as a server could send them: either parsed within the field limits
// (nothing taken from past the input) or refused with a reason.
#include <cstdint>

#include "fuzz_check.hpp"
#include "tls13/messages.hpp"

using namespace vlm::core::tls13;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto sh = parseServerHello(ByteView(data, size), error);
  if (!sh) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(sh->sessionId.size() <= 32);
  FUZZ_CHECK(sh->keyShare.size() + sh->sessionId.size() + 38 <= size);
  FUZZ_CHECK(!sh->retryRequest || sh->keyShare.empty());
  return 0;
}
