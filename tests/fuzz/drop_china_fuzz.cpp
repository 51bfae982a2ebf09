// The China address list in both forms: any content parses or fails cleanly, and every entry
// of a result is a valid network, unique and in byte order. The list's own JSON scanner must
// accept exactly what a full JSON parser accepts.
#include <algorithm>
#include <string_view>

#include "fuzz_check.hpp"
#include "legacy/china_list.hpp"
#include "legacy/json_texts.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool ours = vlm::forEachJsonText(input, [](std::string_view) {}).has_value();
  // The reference parser takes a NUL byte for the end of its input; ours refuses it as
  // trailing content, so inputs holding one are not compared.
  if (input.find('\0') == std::string_view::npos) FUZZ_CHECK(ours == vlm::json::accept(input));

  auto list = vlm::parseDropChinaText(input);
  if (!list) return 0;
  for (const auto& cidr : *list) FUZZ_CHECK(vlm::net::parseCidr(cidr).has_value());
  FUZZ_CHECK(std::adjacent_find(list->begin(), list->end(), [](const auto& a, const auto& b) { return !(a < b); }) ==
             list->end());
  return 0;
}
