// Time texts exchanged with files and peers.
#pragma once

#include <chrono>
#include <string>

namespace vlm {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped (and the '.'
// when the fraction is zero): "2026-01-02T03:04:05.12Z", "2026-01-02T03:04:05Z".
std::string rfc3339NanoUTC(std::chrono::system_clock::time_point t);

// Local wall-clock time as "2026-01-02 15:04:05" (four-digit year, 24-hour clock).
std::string localDateTime(std::chrono::system_clock::time_point t);

}  // namespace vlm
