// UTF-8 repair for texts made of bytes from files we do not control.
#pragma once

#include <string>
#include <string_view>

namespace vlm {

// Each run of bytes that is not valid UTF-8 becomes one U+FFFD.
std::string toValidUTF8(std::string_view bytes);
// Control characters other than tab, line feed and carriage return (U+0000-U+001F,
// U+007F-U+009F) become spaces. The input must be valid UTF-8.
std::string blankControls(std::string_view text);

}  // namespace vlm
