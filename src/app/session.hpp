// The id of this run: 16 lower-case hexadecimal characters from 8 random bytes, drawn once.
#pragma once

#include <string>

#include "platform/random.hpp"

namespace vlm {

std::string drawSessionID(platform::Random& random);

// The process-wide id, drawn from the system source on first use.
const std::string& sessionID();

}  // namespace vlm
