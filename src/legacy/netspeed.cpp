/*
 * Measures current network throughput from the system's interface counters and ranks nodes by how
 * quickly a TCP connection to them opens. Throughput is the difference between two successive
 * counter totals, so the sampler keeps the last total and its time under a mutex. The node test
 * takes host and port from each link, probes them one after another and sorts the outcome for
 * display.
 */
#include "legacy/netspeed.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "net/tcp_connect.hpp"
#include "net/url.hpp"

namespace vlm {

json toJsonValue(const NetSpeed& speed) { return json{{"up_kbs", speed.UpKBs}, {"down_kbs", speed.DownKBs}}; }

json toJsonValue(const SpeedResult& r) {
  return json{{"node_id", r.NodeID}, {"tag", r.Tag}, {"ms", r.Ms}, {"ok", r.Ok}, {"error", r.Error}};
}

json toJsonValue(const std::vector<SpeedResult>& results) {
  json list = json::array();
  for (const auto& r : results) list.push_back(toJsonValue(r));
  return list;
}

std::optional<NetTotals> readNetCounters(platform::NetCounterSource& source) {
  auto rows = source.read();
  // No rows counts as a failed read, whereas rows that are all skipped below give totals of zero.
  if (!rows || rows->empty()) return std::nullopt;
  NetTotals t;
  for (const auto& row : *rows) {
    // Only interfaces that can carry traffic count (up with a carrier).
    if (row.loopback || !row.up || !row.operational) continue;
    t.received += row.received;
    t.sent += row.sent;
  }
  return t;
}

// Keeps a reference to the source, which must outlive the sampler.
SpeedSampler::SpeedSampler(platform::NetCounterSource& source, Now now) : source_(source), now_(std::move(now)) {}

// The first successful call only sets the baseline and reports zero. A failed read leaves the
// baseline as it was, so the next rate averages over the longer gap.
NetSpeed SpeedSampler::sample() {
  std::lock_guard lock(mu_);
  auto totals = readNetCounters(source_);
  if (!totals) return {};
  auto now = now_();
  if (!lastTime_) {
    lastTime_ = now;
    last_ = *totals;
    return {};
  }
  double elapsed = std::chrono::duration<double>(now - *lastTime_).count();
  // Avoids dividing by zero when the clock stood still or went back; the old baseline stays.
  if (elapsed <= 0) return {};
  NetTotals previous = last_;
  // Moved forward before the check for falling totals, so after a reset the next call measures
  // from the new, lower total.
  lastTime_ = now;
  last_ = *totals;
  // A total that went down means an interface went away or was reset: no rate this time.
  if (totals->received < previous.received || totals->sent < previous.sent) return {};
  // Bytes per second over 1024: 204800 bytes sent in 2 seconds gives 100.
  return NetSpeed{double(totals->sent - previous.sent) / elapsed / 1024.0,
                  double(totals->received - previous.received) / elapsed / 1024.0};
}

NetSpeed GetRealtimeSpeed(LegacyApp&) {
  // One sampler serves the whole process, so each call measures since the previous call by any
  // caller.
  static SpeedSampler sampler(platform::systemNetCounters());
  return sampler.sample();
}

Result<std::pair<std::string, std::string>> parseNodeServerPort(std::string_view link) {
  auto url = net::parseUrl(text::trimSpace(link));
  if (!url) return std::unexpected(url.error());
  if (url->host.empty()) return fail("missing host");
  // A link without a port is probed on 443, the HTTPS default.
  return std::pair{url->host, url->port.empty() ? std::string("443") : url->port};
}

int64_t tcpConnectLatencyMs(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  auto took = net::tcpConnect(host, port, timeout);
  // -1 stands for any failure, since 0 is a valid time for a very near host.
  return took ? int64_t(took->count()) : -1;
}

// Returns one entry per node; a link that cannot be parsed becomes a failed entry and does not
// stop the run.
std::vector<SpeedResult> speedTestNodes(const std::vector<Node>& nodes, const LatencyProbe& probe) {
  std::vector<SpeedResult> results;
  results.reserve(nodes.size());
  for (const auto& node : nodes) {
    SpeedResult r{node.ID, node.Tag, 0, false, {}};
    auto target = parseNodeServerPort(node.Link);
    if (!target) {
      r.Error = target.error().text;
    } else if (int64_t ms = probe(target->first, target->second); ms < 0) {
      r.Error = "timeout";
    } else {
      r.Ok = true;
      r.Ms = ms;
    }
    results.push_back(std::move(r));
  }
  // Successes come first, fastest on top. Failures compare equal and the sort is stable, so they
  // keep their input order: 80 ms, failed, 30 ms becomes 30, 80, failed.
  std::stable_sort(results.begin(), results.end(), [](const SpeedResult& a, const SpeedResult& b) {
    if (a.Ok != b.Ok) return a.Ok;
    return a.Ok && a.Ms < b.Ms;
  });
  return results;
}

Result<std::vector<SpeedResult>> SpeedTestSelected(LegacyApp& app) {
  auto nodes = ParseSelectedNodes(app);
  if (!nodes) return std::unexpected(nodes.error());
  // Probes run in sequence, so the total wait can approach the dial timeout times the number of
  // nodes.
  return speedTestNodes(*nodes, [](const std::string& host, const std::string& port) {
    return tcpConnectLatencyMs(host, port, kNodeDialTimeout);
  });
}

}  // namespace vlm
