/*
 * Recognises one HTTP/1 request head at the front of a growing byte buffer. A caller reading from
 * a socket passes the whole buffer again after each read, since parseHead keeps no state between
 * calls. Nothing is taken apart until the blank line has arrived; from then on the first broken
 * rule ends the parse through bad(). The result holds its own strings, so the buffer may change
 * afterwards.
 */
#include "http/head.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace vlm::core::http {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

HeadResult bad(std::string error) {
  HeadResult r;
  r.status = Status::Bad;
  r.error = std::move(error);
  return r;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HeadResult parseHead(std::string_view in) {
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // At the limit with no blank line yet, further bytes could only complete a head longer than
    // the limit, so waiting has no point.
    if (in.size() >= kMaxHeadBytes) return bad("request head too large");
    return {};
  }
  if (end + 4 > kMaxHeadBytes) return bad("request head too large");
  HeadResult r;
  r.used = end + 4;
  // Keeps the CRLF of the last line, so nextLine finds one for every line: with "GET /
  // HTTP/1.1\r\nA: b\r\n\r\n" end is 20, used is 24 and rest has 22 bytes.
  std::string_view rest = in.substr(0, end + 2);
  auto nextLine = [&]() {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    return line;
  };
  std::string_view requestLine = nextLine();
  const size_t sp1 = requestLine.find(' ');
  // With no first space the npos is passed on, because npos + 1 would wrap to 0 and search from
  // the start.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) return bad("malformed request line");
  r.head.method = requestLine.substr(0, sp1);
  r.head.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  r.head.version = requestLine.substr(sp2 + 1);
  if (!isToken(r.head.method)) return bad("malformed method");
  if (r.head.target.empty()) return bad("empty request target");
  if (r.head.version != "HTTP/1.1" && r.head.version != "HTTP/1.0") return bad("unsupported HTTP version");
  for (char c : r.head.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("malformed request target");
  }
  while (!rest.empty()) {
    std::string_view line = nextLine();
    // front() has a byte to read: an empty header line would have been the blank line that ended
    // the head.
    if (line.front() == ' ' || line.front() == '\t') return bad("folded header line");
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return bad("malformed header line");
    std::string_view value = trim(line.substr(colon + 1));
    // A lone CR or LF is caught here, which matters because interpret() copies values unchanged
    // into the head it sends on.
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return bad("control character in header value");
    }
    r.head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  r.status = Status::Done;
  return r;
}

}  // namespace vlm::core::http
