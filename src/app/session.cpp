/*
 * Hex-encodes eight random bytes; the process-wide id is a function-local static, so racing first
 * callers get the same value.
 */
#include "app/session.hpp"

#include <array>

#include "util/hex.hpp"

namespace vlm {

std::string drawSessionID(platform::Random& random) {
  std::array<uint8_t, 8> bytes{};
  random.fill(bytes);
  return toHex(bytes);
}

const std::string& sessionID() {
  static const std::string id = drawSessionID(platform::systemRandom());
  return id;
}

}  // namespace vlm
