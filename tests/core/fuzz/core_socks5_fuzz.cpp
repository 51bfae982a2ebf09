// SOCKS5 greeting and request parsing on arbitrary bytes: never reads past the input, never
// claims more than it was given, a parsed destination prints as text that parses back, and a
// name is in the one form rules match (so no spelling of it slips past a rule): lower-case,
// no trailing dot, not an address, from text without control bytes.
#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "inbound/socks5.hpp"

using namespace vlm::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto g = socks5::parseGreeting(in);
  FUZZ_CHECK(g.used <= size);
  if (g.status == socks5::Status::Done) FUZZ_CHECK(g.used >= 3);
  // The request follows the greeting on the wire; fuzz it there and from the first byte.
  auto tail = g.status == socks5::Status::Done ? in.subspan(g.used) : in;
  auto r = socks5::parseRequest(tail);
  FUZZ_CHECK(r.used <= tail.size());
  if (r.status == socks5::Status::Done) {
    FUZZ_CHECK(r.command == 0x01);
    FUZZ_CHECK(r.destination.port != 0);
    auto again = parseHostPort(r.destination.str());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->str() == r.destination.str());
    if (tail[3] == 0x03) {
      auto raw = tail.subspan(5, tail[4]);
      FUZZ_CHECK(std::none_of(raw.begin(), raw.end(), [](uint8_t c) { return c < 0x20 || c == 0x7f; }));
    }
    if (r.destination.isName()) {
      const std::string& name = r.destination.name;
      FUZZ_CHECK(name.back() != '.');
      FUZZ_CHECK(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
      FUZZ_CHECK(!IpAddr::parse(name));
      FUZZ_CHECK(canonicalName(name) == name);
    }
  }
  if (r.status == socks5::Status::NeedMore) FUZZ_CHECK(tail.size() < 4 + 1 + 255 + 2);
  return 0;
}
