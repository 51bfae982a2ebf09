// Windows side of text::lowerCodePoint: the invariant locale's lower-case mapping.
#include <windows.h>

#include "util/text.hpp"

namespace vlm::text {

// Above the BMP the code point goes in as a surrogate pair: 0x10400 leaves 0x400, giving 0xD801
// and 0xDC00.
long lowerCodePoint(long cp) {
  wchar_t in[2], out[4];
  int n = 0;
  if (cp < 0x10000) {
    in[n++] = static_cast<wchar_t>(cp);
  } else if (cp <= 0x10FFFF) {
    in[n++] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[n++] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  } else {
    return cp;
  }
  int got = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  if (got == 1) return out[0];
  if (got == 2 && out[0] >= 0xD800 && out[0] < 0xDC00) return 0x10000 + ((long(out[0]) - 0xD800) << 10) + (long(out[1]) - 0xDC00);
  // A failed call (0) or a result that is not one code point gives cp back unchanged.
  return cp;
}

}  // namespace vlm::text
