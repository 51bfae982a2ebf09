// HTTP proxy request heads on arbitrary bytes: bounded, a destination name is canonical, and a
// forwarded head is itself a valid head whose only connection header is "Connection: close".
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "inbound/http_proxy.hpp"
#include "net/address.hpp"

using namespace vlm::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto h = http::parseHead(in);
  FUZZ_CHECK(h.used <= size);
  FUZZ_CHECK(h.used <= http::kMaxHeadBytes);
  if (h.status == http::Status::NeedMore) FUZZ_CHECK(size < http::kMaxHeadBytes);
  if (h.status != http::Status::Done) return 0;
  auto r = http::interpret(h.head);
  if (r.ok && r.request.destination.isName()) {
    // The one form rules match: no other spelling of a name gets past them.
    const std::string& name = r.request.destination.name;
    FUZZ_CHECK(canonicalName(name) == name);
  }
  if (!r.ok || r.request.connect) return 0;
  auto again = http::parseHead(r.request.forwardHead);
  FUZZ_CHECK(again.status == http::Status::Done || r.request.forwardHead.size() > http::kMaxHeadBytes);
  if (again.status != http::Status::Done) return 0;
  FUZZ_CHECK(again.used == r.request.forwardHead.size());
  int connection = 0;
  for (const auto& [name, value] : again.head.headers) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    FUZZ_CHECK(lower != "proxy-connection" && lower != "proxy-authorization" && lower != "keep-alive");
    if (lower == "connection") {
      ++connection;
      FUZZ_CHECK(value == "close");
    }
  }
  FUZZ_CHECK(connection == 1);
  return 0;
}
