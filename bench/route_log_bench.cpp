// The route view's analysis of a full 2 MiB core log, beside one bare scan for line ends over
// the same bytes, in one run. Goal: the analysis within 20 times that scan (the page asks for
// it every 2 seconds). The log has the shape the core writes under load: per connection an
// inbound line, a lookup, an outbound line and a close, connections interleaved.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <random>
#include <string>

#include "legacy/route_log.hpp"

namespace {

std::string realisticLog(size_t size) {
  std::mt19937 g(7);
  const char* sites[] = {"www.example.com", "api.github.com", "cdn.jsdelivr.net", "www.baidu.com", "img.alicdn.com",
                         "fonts.gstatic.com", "www.google.com", "update.microsoft.com", "t.co", "news.ycombinator.com"};
  std::string out;
  int id = 100000;
  std::vector<std::pair<int, std::string>> open;
  while (out.size() < size) {
    if (open.size() < 20 || g() % 3 == 0) {
      ++id;
      std::string host = sites[g() % std::size(sites)];
      std::string ip = fmt::format("{}.{}.{}.{}", 1 + g() % 223, g() % 256, g() % 256, 1 + g() % 254);
      bool direct = g() % 3 == 0;
      out += fmt::format("+0800 2026-12-15 22:{:02}:{:02} INFO [{} 0ms] inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:{}\n",
                         g() % 60, g() % 60, id, 40000 + g() % 20000);
      out += fmt::format("+0800 2026-12-15 22:{:02}:{:02} INFO [{} 0ms] inbound/mixed[mixed-in]: inbound connection to {}:443\n",
                         g() % 60, g() % 60, id, host);
      if (direct) {
        out += fmt::format("+0800 2026-12-15 22:{:02}:{:02} INFO [{} 3ms] dns: lookup succeed for {}: {}\n", g() % 60, g() % 60,
                           id, host, ip);
        out += fmt::format("+0800 2026-12-15 22:{:02}:{:02} INFO [{} 3ms] outbound/direct[direct]: outbound connection to {}:443\n",
                           g() % 60, g() % 60, id, ip);
      } else {
        out += fmt::format("+0800 2026-12-15 22:{:02}:{:02} INFO [{} 1ms] outbound/vless[proxy]: outbound connection to {}:443\n",
                           g() % 60, g() % 60, id, host);
      }
      open.emplace_back(id, host);
    } else {
      size_t k = g() % open.size();
      out += fmt::format("+0800 2026-12-15 22:{:02}:{:02} DEBUG [{} 5s] connection: connection to {}:443 closed: {} bytes up, {} bytes down\n",
                         g() % 60, g() % 60, open[k].first, open[k].second, g() % 100000, g() % 10000000);
      open.erase(open.begin() + static_cast<long>(k));
    }
  }
  out.resize(size);
  return out;
}

template <class F>
double bestMillis(int rounds, F&& f) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // A larger round count gives a profiler enough samples of the analysis alone.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string log = realisticLog(2u << 20);
  size_t lines = 0, rows = 0;
  double scan = bestMillis(20, [&] {
    lines = 0;
    for (const char* p = log.data(); (p = static_cast<const char*>(std::memchr(p, '\n', log.data() + log.size() - p)));) {
      ++lines;
      ++p;
    }
  });
  vlm::RuleSet proxy = {"github.com"}, direct = {"baidu.com"};
  double analysis = bestMillis(rounds, [&] { rows = vlm::analyseRouteLog(log, proxy, direct).size(); });
  std::printf("route log of %zu bytes, %zu lines, %zu rows\n", log.size(), lines, rows);
  std::printf("bare line scan   %8.3f ms\n", scan);
  std::printf("route analysis   %8.3f ms  (%.1fx the scan; goal <= 20x)\n", analysis, analysis / scan);
  return 0;
}
