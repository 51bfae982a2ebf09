// Service answers: reading and re-encoding any body never crashes, however deep it nests; an
// answer that parses re-encodes to JSON that parses again, with the root added to objects.
#include <string_view>

#include "app/gateway.hpp"
#include "fuzz_check.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto doc = vlm::parseJson(input);
  std::string out = vlm::gateway::responseWithRoot(input, "https://api.velmora.test");
  if (!doc) return 0;
  auto again = vlm::parseJson(out);
  FUZZ_CHECK(again.has_value());
  if (doc->is_object()) FUZZ_CHECK(again->is_object() && again->contains("_api_root"));
  (void)vlm::dumpDoubleNumbers(*doc);
  return 0;
}
