/*
 * Splits URL text into its parts and decodes them. split does the cutting and checking on views
 * into the caller's text and leaves them in Parts; splitAuthority takes over for what stands
 * between "//" and the next "/". parseUrl and urlHostView both start from split and decode only
 * after it has succeeded, because percentDecode reports no errors. The query and path encoders at
 * the end share percentEncode.
 */
#include "net/url.hpp"

#include <fmt/format.h>

namespace vlm::net {
namespace {

// The views point into the parsed text, so a Parts must not outlive it.
struct Parts {
  std::string_view scheme, opaque, userinfo, host, port, path, query, fragment;
  bool hasAuthority = false;
};

Error urlError(std::string_view reason) {
  std::string t = "invalid URL: ";
  t += reason;
  return Error(std::move(t));
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Call only after isHex has accepted the character. The order of the tests matters: digits come
// first in ASCII, then upper case, then lower case.
int hexValue(char c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool escapesValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    // Steps over both digits, so that the "41" in "%2541" counts as plain text.
    i += 2;
  }
  return true;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A malformed escape is copied unchanged, so callers that must refuse one check beforehand.
    // Decoding is a single pass: "%2541" becomes "%41", not "A".
    if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out.push_back(char(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Host characters: unreserved, sub-delimiters, ":" and the brackets, a few characters some
// producers leave unescaped ("<", ">", '"'), any non-ASCII byte, and escapes of non-ASCII
// bytes (an escaped ASCII character other than "%25" would hide a delimiter).
Result<> checkHost(std::string_view h) {
  for (size_t i = 0; i < h.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(h[i]);
    if (c >= 0x80 || isAlnum(char(c))) continue;
    switch (c) {
      case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
      case '<': case '>': case '"':
        continue;
      case '%':
        if (i + 2 >= h.size() || !isHex(h[i + 1]) || !isHex(h[i + 2])) return std::unexpected(urlError("invalid URL escape"));
        // A first digit below 8 means a byte below 0x80: "%2F" is refused, while "%C3" passes.
        if (hexValue(h[i + 1]) < 8 && h.substr(i, 3) != "%25") return std::unexpected(urlError("invalid URL escape in host"));
        i += 2;
        continue;
      default:
        return std::unexpected(urlError("invalid character in host name"));
    }
  }
  return {};
}

Result<> checkUserinfo(std::string_view u) {
  for (char c : u) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return std::unexpected(urlError("invalid userinfo"));
    }
  }
  if (!escapesValid(u)) return std::unexpected(urlError("invalid URL escape"));
  return {};
}

// Takes the port with its colon. Empty text and a lone ":" both pass and give an empty port; the
// number's range is not checked.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<> splitAuthority(std::string_view authority, Parts& p) {
  p.hasAuthority = true;
  std::string_view hostPort = authority;
  // The last "@" is the separator, so "a@b@host" has the user information "a@b".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = authority.substr(0, at);
    if (auto ok = checkUserinfo(p.userinfo); !ok) return ok;
    hostPort = authority.substr(at + 1);
  }
  if (!hostPort.empty() && hostPort[0] == '[') {
    size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(urlError("missing ']' in host"));
    std::string_view colonPort = hostPort.substr(close + 1);
    if (!validOptionalPort(colonPort)) return std::unexpected(urlError("invalid port after host"));
    // "[::1]:443" has close at 4, which gives the host "::1" and the port "443". Colons inside the
    // brackets are never taken for the port's.
    p.host = hostPort.substr(1, close - 1);
    if (!colonPort.empty()) p.port = colonPort.substr(1);
  } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(hostPort.substr(colon))) return std::unexpected(urlError("invalid port after host"));
    p.host = hostPort.substr(0, colon);
    p.port = hostPort.substr(colon + 1);
  } else {
    p.host = hostPort;
  }
  return checkHost(p.host);
}

// The order of the cuts matters: the fragment goes first, since it may hold "?", ":" or "/", then
// the scheme, then the query, and only then is the rest read as opaque text, authority or path.
Result<> split(std::string_view text, Parts& p) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::unexpected(urlError("invalid control character in URL"));
  }
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = rest.substr(hash + 1);
    if (!escapesValid(p.fragment)) return std::unexpected(urlError("invalid URL escape"));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "."; a colon ends it. Any other
  // character first means the text has no scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(urlError("missing protocol scheme"));
      p.scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
    // Ends the scan in either case. After a colon `rest` has been replaced, so the index no longer
    // fits it.
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // Kept as written and without an escape check; decodeQueryComponent does that for single
    // components.
    p.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // In "mailto:a@b?x=1" the opaque part is "a@b", as the query is already cut off. No authority
    // or path is set.
    if (!p.scheme.empty()) {
      p.opaque = rest;
      return {};
    }
    size_t slash = rest.find('/');
    // Without a scheme, a colon before the first "/" would read like one: "1a:b/c" fails, while
    // "a/b:c" is a plain path.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return std::unexpected(urlError("first path segment in URL cannot contain colon"));
    }
  }
  if ((!p.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view afterSlashes = rest.substr(2);
    size_t slash = afterSlashes.find('/');
    if (auto ok = splitAuthority(afterSlashes.substr(0, slash), p); !ok) return ok;
    rest = slash == std::string_view::npos ? std::string_view() : afterSlashes.substr(slash);
  }
  if (!escapesValid(rest)) return std::unexpected(urlError("invalid URL escape"));
  p.path = rest;
  return {};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Changes ASCII letters only, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  Parts p;
  if (auto ok = split(text, p); !ok) return std::unexpected(ok.error());
  Url u;
  u.scheme = lower(p.scheme);
  u.opaque = std::string(p.opaque);
  u.hasAuthority = p.hasAuthority;
  u.userinfo = percentDecode(p.userinfo, false);
  u.host = percentDecode(p.host, false);
  u.port = std::string(p.port);
  u.path = percentDecode(p.path, false);
  u.rawQuery = std::string(p.query);
  u.fragment = percentDecode(p.fragment, false);
  return u;
}

// The result points into `text`, or into `scratch` when the host held an escape, so both must
// outlive it and stay unchanged. On failure `opaque` is not touched.
Result<std::string_view> urlHostView(std::string_view text, std::string& scratch, std::string_view* opaque) {
  Parts p;
  if (auto ok = split(text, p); !ok) return std::unexpected(ok.error());
  if (opaque) *opaque = p.opaque;
  if (p.host.find('%') == std::string_view::npos) return p.host;
  scratch = percentDecode(p.host, false);
  return std::string_view(scratch);
}

Result<std::string> decodeQueryComponent(std::string_view text) {
  // The check must come first, since percentDecode would let "%zz" through as text.
  if (!escapesValid(text)) return fail("invalid URL escape");
  return percentDecode(text, true);
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string percentEncode(std::string_view value, bool spaceAsPlus) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up print as two hex digits, such as
  // "%C3".
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      // Pads to two digits: a line feed becomes "%0A".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string encodeQueryComponent(std::string_view value) { return percentEncode(value, true); }

std::string encodePathSegment(std::string_view value) { return percentEncode(value, false); }

}  // namespace vlm::net
