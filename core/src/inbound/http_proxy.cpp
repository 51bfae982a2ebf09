#include "inbound/http_proxy.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace vlm::core::http {

ProxyResult interpret(const Head& head) {
  ProxyResult r;
  if (head.method == "CONNECT") {
    auto d = parseHostPort(head.target);
    if (!d || d->port == 0) {
      r.error = "malformed CONNECT target";
      return r;
    }
    r.request.connect = true;
    r.request.destination = std::move(*d);
    r.ok = true;
    return r;
  }
  std::string_view t = head.target;
  constexpr std::string_view kScheme = "http://";
  if (t.size() < kScheme.size() || !iequals(t.substr(0, kScheme.size()), kScheme)) {
    r.error = "not an absolute http:// request target";
    return r;
  }
  t.remove_prefix(kScheme.size());
  const size_t pathAt = std::min(t.find_first_of("/?#"), t.size());
  std::string_view authority = t.substr(0, pathAt);
  std::string path(t.substr(pathAt));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  if (const size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (authority.find('@') != std::string_view::npos) {
    r.error = "credentials in the request target";
    return r;
  }
  std::optional<Destination> d;
  // The colons inside a bracketed IPv6 address are not a port separator: "[::1]" gets port 80 from
  // makeDestination, while "[::1]:8080" contains "]:" and goes to parseHostPort.
  const bool hasPort = !authority.empty() && authority.back() != ']' && authority.find(':') != std::string_view::npos &&
                       (authority.front() != '[' || authority.find("]:") != std::string_view::npos);
  d = hasPort ? parseHostPort(authority) : makeDestination(authority, 80);
  if (!d || d->port == 0) {
    r.error = "malformed host in the request target";
    return r;
  }

  // Headers named by Connection are hop-by-hop as well.
  std::vector<std::string> hop = {"connection", "proxy-connection", "keep-alive", "proxy-authorization", "te", "trailer", "upgrade"};
  size_t contentLengths = 0;
  std::string contentLength;
  bool chunked = false;
  for (const auto& [name, value] : head.headers) {
    if (iequals(name, "connection")) {
      std::string_view v = value;
      while (!v.empty()) {
        size_t comma = v.find(',');
        std::string token(trim(v.substr(0, comma)));
        std::transform(token.begin(), token.end(), token.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!token.empty()) hop.push_back(token);
        v.remove_prefix(comma == std::string_view::npos ? v.size() : comma + 1);
      }
    } else if (iequals(name, "content-length")) {
      // Repeated lengths must match as text, so "5" and "05" already conflict.
      if (contentLengths++ > 0 && value != contentLength) {
        r.error = "conflicting Content-Length headers";
        return r;
      }
      contentLength = value;
    } else if (iequals(name, "transfer-encoding")) {
      chunked = true;
    }
  }
  // Both framings at once is how requests get smuggled past a proxy: refuse it.
  if (chunked && contentLengths > 0) {
    r.error = "both Content-Length and Transfer-Encoding";
    return r;
  }
  std::string out = fmt::format("{} {} {}\r\nHost: {}\r\n", head.method, path, head.version, authority);
  for (const auto& [name, value] : head.headers) {
    if (iequals(name, "host")) continue;
    // Transfer-Encoding stays even though it is hop-by-hop: the body is relayed as it came,
    // still chunked, and the origin needs the header to find where it ends.
    if (std::any_of(hop.begin(), hop.end(), [&](const std::string& h) { return iequals(name, h) && !iequals(name, "transfer-encoding"); })) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  r.request.destination = std::move(*d);
  r.request.forwardHead = std::move(out);
  r.ok = true;
  return r;
}

// The zero Content-Length tells the client that no body follows. The reason goes into the status
// line as given, so it must not contain a line break.
std::string statusReply(int code, std::string_view reason) {
  return fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", code, reason);
}

}  // namespace vlm::core::http
