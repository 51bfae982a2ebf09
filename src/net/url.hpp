// URL parsing for links and typed routing targets (RFC 3986 generic syntax, read leniently the
// way browsers and proxy tools accept hosts: wildcards such as "*.example.com" and any scheme).
// The fragment is cut at the first "#", the query at the first "?"; after "scheme:" an
// authority follows only when "//" does, otherwise the rest is opaque. The authority's user
// information ends at its last "@"; a host in square brackets is an IPv6 literal. A failure is
// an Error whose text says what was wrong (the URL itself is not echoed: links carry secrets).
#pragma once

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vlm::net {

struct Url {
  std::string scheme;    // lower-cased; empty when the text has none
  std::string opaque;    // what follows "scheme:" when it does not begin with "/"
  bool hasAuthority = false;
  std::string userinfo;  // percent-decoded
  std::string host;      // percent-decoded, without port and without IPv6 brackets
  std::string port;      // digits only, or empty
  std::string path;      // percent-decoded
  std::string rawQuery;  // as written, without "?"
  std::string fragment;  // percent-decoded, without "#"
};

Result<Url> parseUrl(std::string_view text);

// The host of `text` parsed as a URL, without copying when no escape needs decoding: the
// fast path of routing-target normalisation. Fails exactly when parseUrl fails. `opaque`
// receives the opaque part when there is no authority.
Result<std::string_view> urlHostView(std::string_view text, std::string& scratch, std::string_view* opaque);

// Decodes a query component: "+" is a space, "%XX" a byte; a malformed escape fails.
Result<std::string> decodeQueryComponent(std::string_view text);
// The reverse, for one query value: unreserved bytes kept, a space as "+", others "%XX".
std::string encodeQueryComponent(std::string_view text);
// One path segment: unreserved bytes kept, every other byte (a "/" too) as "%XX".
std::string encodePathSegment(std::string_view text);

}  // namespace vlm::net
