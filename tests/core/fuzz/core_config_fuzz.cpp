// The configuration parser on arbitrary text: it answers (never throws or crashes), a refusal
// names a field, and an accepted configuration points only at things that exist.
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_check.hpp"

using namespace vlm::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = parseConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) {
    FUZZ_CHECK(!c.error().empty());
    return 0;
  }
  FUZZ_CHECK(!c->outbounds.empty());
  FUZZ_CHECK(c->route.final < c->outbounds.size());
  for (const auto& r : c->route.rules) {
    if (r.action == RuleAction::Route) FUZZ_CHECK(r.outbound < c->outbounds.size());
  }
  return 0;
}
