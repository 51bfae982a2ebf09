// Account-site helpers shared by every site operation: root normalisation and text picking.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vlm {

// Trimmed; "https://" put in front unless it begins with http:// or https:// (any case);
// trailing "/" removed. Empty stays empty.
std::string normalizeRootURL(std::string_view text);

// The first member among `keys` whose text form, trimmed, is not empty, "<nil>" or "-".
std::string firstMapText(const json& object, std::initializer_list<std::string_view> keys);

}  // namespace vlm
