// Lower-case hexadecimal, high nibble first.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vlm {

std::string toHex(std::span<const uint8_t> bytes);

}  // namespace vlm
