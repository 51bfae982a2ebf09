// The HTTP side of the mixed inbound, as pure functions: find and parse a request head (bounded
// in size), then turn it into a proxy request — a CONNECT tunnel, or an absolute-URI request
// rewritten for the origin server (origin-form target, Host from the URI, hop-by-hop headers
// gone, "Connection: close" since one upstream connection carries one request).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/address.hpp"

namespace vlm::core::http {

inline constexpr size_t kMaxHeadBytes = 16 * 1024;

struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
};

enum class Status { NeedMore, Done, Bad };

struct HeadResult {
  Status status = Status::NeedMore;
  size_t used = 0;  // bytes of the head including the blank line
  Head head;
  std::string error;
};

// `in` holds everything received so far. Bad when malformed or when no complete head fits in
// kMaxHeadBytes.
HeadResult parseHead(std::string_view in);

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
