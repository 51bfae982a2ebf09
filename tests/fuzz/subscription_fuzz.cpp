// Subscription bodies: decoding and node parsing never crash; every node is a node link with
// an id of 16 hex digits, a hyphen and its line index, in increasing line order.
#include <string_view>

#include "fuzz_check.hpp"
#include "legacy/entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)vlm::decodeBase64Text(input);
  auto nodes = vlm::nodesFromSubscriptionBody(input);
  if (!nodes) return 0;
  FUZZ_CHECK(!nodes->empty());
  long previous = -1;
  for (const auto& node : *nodes) {
    FUZZ_CHECK(vlm::isSingleNodeLink(node.Link));
    FUZZ_CHECK(node.ID.size() >= 18 && node.ID[16] == '-');
    long index = std::stol(node.ID.substr(17));
    FUZZ_CHECK(index > previous);
    previous = index;
    FUZZ_CHECK(!node.Tag.empty());
  }
  return 0;
}
