/*
 * Fills buffers from the system's random generator and aborts the process when that fails, so no
 * caller goes on with unfilled bytes.
 */
#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

namespace vlm::platform {
namespace {

class SystemRandom final : public Random {
 public:
  void fill(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      // The length is a ULONG, hence pieces: 2.5 MiB takes three calls.
      ULONG n = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 20));
      if (BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) std::abort();
      done += n;
    }
  }
};

}  // namespace

Random& systemRandom() {
  static SystemRandom random;
  return random;
}

}  // namespace vlm::platform
