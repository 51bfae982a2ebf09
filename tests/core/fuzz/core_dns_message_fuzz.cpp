// DNS message parsing on arbitrary bytes (queries hijacked from the TUN, answers from
// servers): never reads past the input, a query's name is in the form rules and the log may
// see (no control bytes, spaces or empty labels), and the replies built for a parsed query
// parse back with its id and question.
#include <algorithm>
#include <cstdint>
#include <span>

#include "dns/message.hpp"
#include "fuzz_check.hpp"

using namespace vlm::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto r = dns::parseResponse(in)) FUZZ_CHECK(r->rcode < 16);
  auto q = dns::parseQuery(in);
  if (!q) return 0;
  FUZZ_CHECK(q->name.size() <= 255);
  FUZZ_CHECK(std::none_of(q->name.begin(), q->name.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || (c >= 'A' && c <= 'Z'); }));
  FUZZ_CHECK(q->name.find("..") == std::string::npos && (q->name.empty() || (q->name.front() != '.' && q->name.back() != '.')));
  auto fail = dns::errorReply(in, *q, dns::kServFail);
  auto f = dns::parseResponse(fail);
  FUZZ_CHECK(f.has_value() && f->id == q->id && f->rcode == dns::kServFail && f->addresses.empty());
  IpAddr v4 = *IpAddr::parse("192.0.2.1"), v6 = *IpAddr::parse("2001:db8::1");
  auto ok = dns::addressReply(in, *q, {v4, v6}, 60);
  auto a = dns::parseResponse(ok);
  FUZZ_CHECK(a.has_value() && a->id == q->id);
  FUZZ_CHECK(a->addresses.size() == ((q->type == dns::kTypeA || q->type == dns::kTypeAAAA) ? 1u : 0u));
  return 0;
}
