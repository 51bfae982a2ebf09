#include "legacy/netspeed.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fake/fake_net_counters.hpp"
#include "test_support.hpp"

namespace vlm {
namespace {

using namespace std::chrono_literals;
using platform::InterfaceCounters;
using Clock = std::chrono::steady_clock;

struct Sampling {
  platform::FakeNetCounters counters;
  Clock::time_point now = Clock::time_point(100s);
  SpeedSampler sampler{counters, [this] { return now; }};

  // eth0 up, lo and a down adapter that must never count.
  void totals(uint64_t rx, uint64_t tx, bool tunUp = false, uint64_t tunRx = 0) {
    counters.set({{"lo", true, true, 1u << 30, 1u << 30},
                  {"eth0", true, false, rx, tx},
                  {"wlan0", false, false, 999999, 999999},
                  {"tun0", tunUp, false, tunRx, 0}});
  }
};

TEST(SpeedSamplerTest, RateBetweenTwoCalls) {
  Sampling s;
  s.totals(10000, 5000);
  EXPECT_EQ(s.sampler.sample(), (NetSpeed{0, 0}));  // the first sample
  s.now += 1s;
  s.totals(10000 + 2048, 5000 + 1024);
  EXPECT_EQ(s.sampler.sample(), (NetSpeed{1, 2}));

  // Two calls within one clock tick: zeros, and the stored sample stays the earlier one.
  s.totals(10000 + 2048 + 4096, 5000 + 1024);
  EXPECT_EQ(s.sampler.sample(), (NetSpeed{0, 0}));
  s.now += 2s;
  EXPECT_EQ(s.sampler.sample(), (NetSpeed{0, 2}));

  // A TUN adapter that comes up counts like any other interface.
  s.now += 1s;
  s.totals(10000 + 2048 + 4096, 5000 + 1024, true, 0);
  EXPECT_EQ(s.sampler.sample(), (NetSpeed{0, 0}));
  s.now += 1s;
  s.totals(10000 + 2048 + 4096, 5000 + 1024, true, 1024);
  EXPECT_EQ(s.sampler.sample(), (NetSpeed{0, 1}));
}

TEST(SpeedSamplerTest, FallingTotalsAndUnreadableCountersGiveZeros) {
  Sampling s;
  s.totals(50000, 50000, true, 40000);
  s.sampler.sample();
  s.now += 1s;
  s.totals(50000, 50000, false, 40000);  // the adapter went down: totals fall
  EXPECT_EQ(s.sampler.sample(), (NetSpeed{0, 0}));
  s.now += 1s;
  s.totals(50000 + 1024, 50000);  // measured from the new totals
  EXPECT_EQ(s.sampler.sample(), (NetSpeed{0, 1}));

  s.now += 1s;
  s.counters.failWith("no table");
  EXPECT_EQ(s.sampler.sample(), (NetSpeed{0, 0}));
  s.counters.set({});  // an empty table counts as unreadable
  EXPECT_EQ(s.sampler.sample(), (NetSpeed{0, 0}));
  s.now += 1s;  // two seconds since the last good sample
  s.totals(50000 + 1024 + 4096, 50000 + 2048);
  EXPECT_EQ(s.sampler.sample(), (NetSpeed{1, 2}));
}

TEST(SpeedSamplerTest, LinuxCountersListLoopback) {
  auto rows = platform::systemNetCounters().read();
  ASSERT_TRUE(rows) << rows.error().text;
  auto lo = std::find_if(rows->begin(), rows->end(), [](const InterfaceCounters& c) { return c.name == "lo"; });
  ASSERT_NE(lo, rows->end());
  EXPECT_TRUE(lo->loopback);
}

TEST(NodeLatencyTest, ServerAndPortOfALink) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(*parseNodeServerPort(" vless://id@a.example.com?security=tls#x "), (Pair{"a.example.com", "443"}));
  EXPECT_EQ(*parseNodeServerPort("hy2://pw@[2001:db8::1]:8443"), (Pair{"2001:db8::1", "8443"}));
  EXPECT_EQ(parseNodeServerPort("vless://id@#x").error().text, "missing host");
  EXPECT_EQ(parseNodeServerPort("just words").error().text, "missing host");
  auto bad = parseNodeServerPort("vless://id@[::1:443");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid URL: missing ']' in host");
}

TEST(NodeLatencyTest, FastestFirstFailuresLast) {
  std::vector<Node> nodes = {
      {"a-0", "A", "vless://id@slow.test:1"},
      {"b-1", "B", "vless://id@dead.test:2"},
      {"c-2", "C", "vless://id@[::1"},
      {"d-3", "D", "vless://id@fast.test"},
  };
  std::vector<std::string> dialled;
  auto results = speedTestNodes(nodes, [&](const std::string& host, const std::string& port) -> int64_t {
    dialled.push_back(host + ":" + port);
    if (host == "slow.test") return 120;
    if (host == "fast.test") return 35;
    return -1;
  });
  EXPECT_EQ(dialled, (std::vector<std::string>{"slow.test:1", "dead.test:2", "fast.test:443"}));
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], (SpeedResult{"d-3", "D", 35, true, ""}));
  EXPECT_EQ(results[1], (SpeedResult{"a-0", "A", 120, true, ""}));
  EXPECT_FALSE(results[2].Ok);
  EXPECT_FALSE(results[3].Ok);
  EXPECT_EQ(results[2].Ms, 0);
  EXPECT_EQ(toJsonValue(results[0]), json::parse(R"({"node_id":"d-3","tag":"D","ms":35,"ok":true,"error":""})"));
}

TEST(NodeLatencyTest, SelectedEntryIsMeasuredForReal) {
  testing::TempDir dir;
  LegacyApp app{Paths{dir / "prog", dir / "data"}, [](int) {}};
  EXPECT_EQ(SpeedTestSelected(app).error().text, "no selected entry");

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string link = "vless://id@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "#local";
  ASSERT_FALSE(SaveEntry(app, link, std::chrono::system_clock::now()).error);

  auto results = SpeedTestSelected(app);
  ASSERT_TRUE(results) << results.error().text;
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].Ok) << (*results)[0].Error;
  EXPECT_EQ((*results)[0].Tag, "local");
  ::close(fd);

  results = SpeedTestSelected(app);
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].Error, "timeout");
}

}  // namespace
}  // namespace vlm
