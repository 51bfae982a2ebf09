// Two measurements for the page: the machine's transfer rate from the interface byte
// counters between two successive calls, and the TCP connect time of every node of the
// selected entry, fastest first. The rate's sampling state lives for the whole process under
// its own lock (a leaf lock); the first call after start answers zeros.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "legacy/entries.hpp"
#include "platform/net_counters.hpp"

namespace vlm {

struct NetSpeed {
  double UpKBs = 0;    // KiB per second
  double DownKBs = 0;
  bool operator==(const NetSpeed&) const = default;
};
json toJsonValue(const NetSpeed& speed);

struct SpeedResult {
  std::string NodeID;
  std::string Tag;
  int64_t Ms = 0;  // whole milliseconds; 0 on failure
  bool Ok = false;
  std::string Error;  // empty on success
  bool operator==(const SpeedResult&) const = default;
};
json toJsonValue(const SpeedResult& result);
json toJsonValue(const std::vector<SpeedResult>& results);

struct NetTotals {
  uint64_t received = 0;
  uint64_t sent = 0;
};
// Sums the interfaces that are up and not loopback (a TUN adapter counts). Nothing when the
// table cannot be read or is empty.
std::optional<NetTotals> readNetCounters(platform::NetCounterSource& source);

class SpeedSampler {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  explicit SpeedSampler(platform::NetCounterSource& source, Now now = [] { return std::chrono::steady_clock::now(); });
  // The rate since the previous sample; zeros on the first call, when no time passed (the
  // old sample is kept), when the counters cannot be read, and when a total went down.
  NetSpeed sample();

 private:
  platform::NetCounterSource& source_;
  Now now_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> lastTime_;
  NetTotals last_;
};

// Bound: the process-wide sampler over the system's counters.
NetSpeed GetRealtimeSpeed(LegacyApp& app);

// Host and port of a node link; the port is "443" when the link has none. Errors: the URL's
// parse error, or "missing host".
Result<std::pair<std::string, std::string>> parseNodeServerPort(std::string_view link);
// Connect time in whole milliseconds, or -1 on any failure.
int64_t tcpConnectLatencyMs(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

inline constexpr std::chrono::seconds kNodeDialTimeout{4};
// Measures the nodes one after another with `probe` (host, port → ms or -1): successes first
// by increasing time, then failures ("timeout" for any dial failure, or the link's error).
using LatencyProbe = std::function<int64_t(const std::string& host, const std::string& port)>;
std::vector<SpeedResult> speedTestNodes(const std::vector<Node>& nodes, const LatencyProbe& probe);
// Bound: the selected entry's nodes (the error of ParseSelectedNodes passes through).
Result<std::vector<SpeedResult>> SpeedTestSelected(LegacyApp& app);

}  // namespace vlm
