// Route-log lines: any text goes through every line parser and the whole analysis without a
// crash, and every row keeps its promises (a root, an address text, a known decision).
#include <string_view>

#include "fuzz_check.hpp"
#include "legacy/route_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)vlm::routeLogID(input);
  (void)vlm::extractRouteTarget(input, {"inbound connection to ", "connection to "});
  (void)vlm::parseLookupSucceed(input);
  (void)vlm::parseResolvedIPs(input);
  auto out = vlm::parseOutboundDecision(input);
  FUZZ_CHECK(!out.found || (!out.target.empty() && (out.decision == "proxy" || out.decision == "direct")));
  vlm::RuleSet direct = {"example.com"};
  auto rows = vlm::analyseRouteLog(input, {}, direct);
  for (size_t i = 0; i < rows.size(); ++i) {
    FUZZ_CHECK(!rows[i].root.empty() && !rows[i].ip.empty());
    FUZZ_CHECK(rows[i].decision == "proxy" || rows[i].decision == "direct");
    FUZZ_CHECK(i == 0 || rows[i - 1].index > rows[i].index);
  }
  return 0;
}
