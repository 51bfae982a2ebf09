/*
 * Fills buffers with random bytes from the kernel through one shared instance, looping because
 * getrandom may return fewer bytes than asked.
 */
#include "platform/random.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

namespace vlm::platform {
namespace {

class SystemRandom final : public Random {
 public:
  void fill(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Aborting ensures no caller continues with a partly filled buffer.
        std::abort();
      }
      done += static_cast<size_t>(n);
    }
  }
};

}  // namespace

Random& systemRandom() {
  static SystemRandom random;
  return random;
}

}  // namespace vlm::platform
