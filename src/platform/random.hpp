// The operating system's cryptographic random source, injected so tests can pin it.
#pragma once

#include <cstdint>
#include <span>

namespace vlm::platform {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out`; never fails (a short read of the system source aborts the process, since
  // a predictable token or id would be worse than no program).
  virtual void fill(std::span<uint8_t> out) = 0;
};

Random& systemRandom();

}  // namespace vlm::platform
