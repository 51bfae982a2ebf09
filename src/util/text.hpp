// White space and letter case of text the user typed or a file supplied, Unicode-aware:
// trimming removes every Unicode white-space character (not only ASCII), lower-casing maps
// every letter that has a simple lower-case form. Bytes that are not valid UTF-8 are kept.
#pragma once

#include <string>
#include <string_view>

namespace vlm::text {

std::string_view trimSpace(std::string_view s);
// Position and length of the first white-space character at or after `from`, or npos.
size_t findSpace(std::string_view s, size_t from, size_t* width);
std::string toLower(std::string_view s);
// The lower-case form of one Unicode code point, by the system's own case tables (the
// C.UTF-8 locale on Linux, the invariant locale on Windows).
long lowerCodePoint(long cp);
// ASCII-only lower-casing, for protocol words.
std::string asciiLower(std::string_view s);
// Appends the UTF-8 form of the code point `cp`.
void appendUTF8(unsigned long cp, std::string& out);

// `s` with the user information of every URL in it ("scheme://USER:PASSWORD@host") replaced
// by "[REDACTED]". A URL's authority ends at "/", "?", "#", white space, a double quote, a
// backslash, "<", ">" or a control character; its user information ends at the authority's
// last "@" (a password may hold any other character, single quotes included).
std::string redactUrlUserInfo(std::string_view s);

}  // namespace vlm::text
