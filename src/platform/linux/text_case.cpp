// Linux side of text::lowerCodePoint: the C.UTF-8 locale's towlower, whatever the process's
// own locale is.
#include <locale.h>
#include <cwctype>

#include "util/text.hpp"

namespace vlm::text {

long lowerCodePoint(long cp) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc ? long(towlower_l(wint_t(cp), loc)) : cp;
}

}  // namespace vlm::text
