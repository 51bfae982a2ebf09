// Compile-time helpers for the NTT tables of ML-KEM (q = 3329, 7-bit indices) and ML-DSA
// (q = 8380417, 8-bit indices): powers of a root of unity modulo q at bit-reversed exponents.
#pragma once

#include <cstdint>

namespace vlm::core::pq::detail {

constexpr uint32_t powMod(uint64_t base, uint32_t e, uint32_t q) {
  uint64_t r = 1;
  for (base %= q; e != 0; e >>= 1, base = base * base % q) {
    if (e & 1) r = r * base % q;
  }
  return static_cast<uint32_t>(r);
}

// The low `bits` bits of `i` in reverse order.
constexpr uint32_t bitReverse(uint32_t i, int bits) {
  uint32_t r = 0;
  for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
  return r;
}

}  // namespace vlm::core::pq::detail
