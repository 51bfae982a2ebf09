// The client's version, as every peer and record sees it.
#pragma once

#include <string_view>

namespace vlm {

inline constexpr std::string_view kClientVersion = "2.1.9";

}  // namespace vlm
