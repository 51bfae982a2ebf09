// The DNS module's answers per second from its cache: a query for "localhost" is answered
// once by the system resolver (a "local" server) and then, over and over, from the cache —
// parse, cache look-up, copy and id rewrite, as every repeated hijacked query costs. Prints
// the figure; checks only that each answer carries the asker's id.
#include <chrono>
#include <cstdio>
#include <vector>

#include "config/config.hpp"
#include "dns/message.hpp"
#include "dns/resolver.hpp"
#include "service/service.hpp"

using namespace vlm::core;

int main() {
  auto config = parseConfig(R"({"log":{"level":"error"},"dns":{"servers":[{"type":"local","tag":"local"}]}})");
  if (!config) return std::fprintf(stderr, "config: %s\n", config.error().c_str()), 1;
  (void)Logger::instance().configure(config->log);
  auto svc = Service::make(std::move(*config));
  if (!svc) return 1;
  DnsResolver resolver(**svc);
  std::vector<uint8_t> query = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 0, 1, 0, 1};
  constexpr int kRounds = 500000;
  double seconds = 0;
  int wrong = 0;
  asio::co_spawn((*svc)->io(), [&]() -> asio::awaitable<void> {
    auto first = co_await resolver.exchange(query, ConnTag{});
    auto parsed = dns::parseResponse(first);
    if (!parsed || parsed->addresses.empty()) {
      std::fprintf(stderr, "localhost did not resolve\n");
      co_return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      query[0] = static_cast<uint8_t>(i >> 8);
      query[1] = static_cast<uint8_t>(i);
      auto answer = co_await resolver.exchange(query, ConnTag{});
      if (answer.size() < 2 || answer[0] != query[0] || answer[1] != query[1]) ++wrong;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }, asio::detached);
  (*svc)->io().run();
  if (seconds == 0 || wrong) return std::fprintf(stderr, "dns bench failed (%d wrong answers)\n", wrong), 1;
  std::printf("DNS answers from the cache: %.0f per second (%d queries in %.2f s, one thread)\n", kRounds / seconds, kRounds, seconds);
  return 0;
}
