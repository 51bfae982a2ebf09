// An HTTP/1 request head as it arrives, found and parsed by a pure function (bounded in
// size): what the mixed inbound's HTTP proxy reads and what sniffing recognises a host by.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// ASCII case-insensitive equality, as header names compare.
bool iequals(std::string_view a, std::string_view b);
// Without the spaces and tabs around it.
std::string_view trim(std::string_view s);

}  // namespace vlm::core::http
