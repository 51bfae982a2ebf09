#include "util/text.hpp"

#include <cctype>

namespace vlm::text {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its code point and sets `len`, or -1 (len 1)
// for a byte that does not start a valid sequence.
long decode(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  int need;
  long cp;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    cp = c & 0x07;
  } else {
    return -1;
  }
  if (i + size_t(need) >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    unsigned char cc = b(i + size_t(k));
    if ((cc & 0xc0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
    return -1;
  }
  len = size_t(need) + 1;
  return cp;
}

bool isSpaceCp(long cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// Width of the white-space character at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return isSpaceCp(c) ? 1 : 0;
  size_t len;
  long cp = decode(s, i, len);
  return cp >= 0 && isSpaceCp(cp) ? len : 0;
}

// Width of the white-space character that ends at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  unsigned char c = static_cast<unsigned char>(s[end - 1]);
  if (c < 0x80) return isSpaceCp(c) ? 1 : 0;
  for (size_t w = 2; w <= 3 && w <= end; ++w) {
    if (size_t n = spaceAt(s, end - w); n == w) return w;
  }
  return 0;
}


}  // namespace

void appendUTF8(unsigned long cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xc0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xe0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(char(0xf0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t w = spaceAt(s, b);
    if (!w) break;
    b += w;
  }
  while (e > b) {
    size_t w = spaceBefore(s.substr(0, e), e);
    if (!w) break;
    e -= w;
  }
  return s.substr(b, e - b);
}

size_t findSpace(std::string_view s, size_t from, size_t* width) {
  for (size_t i = from; i < s.size(); ++i) {
    if (size_t w = spaceAt(s, i)) {
      if (width) *width = w;
      return i;
    }
  }
  return std::string_view::npos;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : char(c));
      ++i;
      continue;
    }
    size_t len;
    long cp = decode(s, i, len);
    if (cp < 0) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    appendUTF8(static_cast<unsigned long>(lowerCodePoint(cp)), out);
    i += len;
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

std::string redactUrlUserInfo(std::string_view s) {
  constexpr std::string_view kMarker = "[REDACTED]";
  auto schemeChar = [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; };
  auto endsAuthority = [](unsigned char c) {
    return c <= ' ' || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '"' || c == '\\' || c == '<' || c == '>';
  };
  std::string out;
  size_t copied = 0;
  for (size_t p = s.find("://"), next; p != std::string_view::npos; p = s.find("://", next)) {
    size_t begin = p + 3, end = begin;
    next = begin;
    if (p == 0 || !schemeChar(static_cast<unsigned char>(s[p - 1]))) continue;
    while (end < s.size() && !endsAuthority(static_cast<unsigned char>(s[end]))) ++end;
    next = end;
    size_t at = s.substr(begin, end - begin).rfind('@');
    if (at == std::string_view::npos || s.substr(begin, at) == kMarker) continue;
    out.append(s.substr(copied, begin - copied));
    out.append(kMarker);
    copied = begin + at;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace vlm::text
