// Node links: a tag is always given (the default when the fragment is unusable), and the
// server lookup either names a host or fails with a text.
#include <string_view>

#include "fuzz_check.hpp"
#include "legacy/entries.hpp"
#include "legacy/netspeed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(!vlm::parseVlessTag(input).empty());
  auto server = vlm::parseNodeServerPort(input);
  if (server) {
    FUZZ_CHECK(!server->first.empty());
    FUZZ_CHECK(!server->second.empty());
  } else {
    FUZZ_CHECK(!server.error().text.empty());
  }
  return 0;
}
