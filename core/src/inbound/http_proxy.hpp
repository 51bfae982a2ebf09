// The HTTP side of the mixed inbound, as pure functions: a request head (http/head.hpp) turned
// into a proxy request — a CONNECT tunnel, or an absolute-URI request
// rewritten for the origin server (origin-form target, Host from the URI, hop-by-hop headers
// gone, "Connection: close" since one upstream connection carries one request).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/head.hpp"
#include "net/address.hpp"

namespace vlm::core::http {

struct ProxyRequest {
  bool connect = false;
  Destination destination;
  std::string forwardHead;  // for a forwarded request: the head to send upstream
};

// The error text is what the 400 reply and the log say.
struct ProxyResult {
  bool ok = false;
  ProxyRequest request;
  std::string error;
};
ProxyResult interpret(const Head& head);

std::string statusReply(int code, std::string_view reason);

}  // namespace vlm::core::http
