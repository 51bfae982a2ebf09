// Typed routing targets: any text normalises without crashing, and rule texts built from it
// are sorted, unique and free of empty lines.
#include <algorithm>
#include <string_view>

#include "fuzz_check.hpp"
#include "legacy/rules.hpp"
#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)vlm::net::parseUrl(input);
  (void)vlm::normalizeRuleTarget(input);

  std::string text = vlm::ruleTextFromSet(vlm::ruleSetFromText(input));
  if (!text.empty()) {
    FUZZ_CHECK(text.front() != '\n' && text.back() != '\n');
    FUZZ_CHECK(text.find("\n\n") == std::string::npos);
    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
      size_t nl = text.find('\n', start);
      lines.push_back(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    FUZZ_CHECK(std::adjacent_find(lines.begin(), lines.end(), [](auto a, auto b) { return !(a < b); }) == lines.end());
  }
  return 0;
}
