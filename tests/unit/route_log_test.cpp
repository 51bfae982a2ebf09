// Route-log analysis: the line parsers and the rows the page shows, on lines of the shape
// the core writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <random>

#include "app/app.hpp"
#include "fake_provider.hpp"
#include "legacy/route_log.hpp"
#include "platform/fake/fake_clock.hpp"
#include "platform/fake/fake_shell.hpp"
#include "util/files.hpp"

using namespace vlm;
using vlm::testing::TempDir;

namespace {

std::string conn(int id, const std::string& host, const std::string& ip, const std::string& out) {
  return fmt::format(
      "INFO [{0} 0ms] inbound/mixed[mixed-in]: inbound connection to {1}:443\n"
      "INFO [{0} 1ms] dns: lookup succeed for {1}: {2}\n"
      "INFO [{0} 2ms] {3}\n",
      id, host, ip, out);
}

// Flattens all rows into one string with a bar after each, so a single comparison covers the
// fields, the number of rows and their order.
std::string rowsText(const std::vector<RouteLogViewItem>& rows) {
  std::string s;
  for (const auto& r : rows) s += fmt::format("{} {} {} {} {}|", r.index, r.root, r.ip, r.decision, r.source);
  return s;
}

}  // namespace

TEST(RouteLogTest, LineParsers) {
  const std::string esc = "\x1b[36m", off = "\x1b[0m";
  // The id is the first word inside the brackets: [1234 5ms] gives 1234, and the time is left out.
  EXPECT_EQ(routeLogID("INFO [1234 5ms] x"), "1234");
  // Here colour codes sit between the brackets and the digits, and the id must come out without
  // them.
  EXPECT_EQ(routeLogID(esc + "INFO" + off + " [" + esc + "42" + off + " 1ms] x"), "42");
  // A closing bracket that comes before the opening one encloses nothing, so the id is empty, as
  // it is for [] below.
  EXPECT_EQ(routeLogID("no ] id [here"), "");
  EXPECT_EQ(routeLogID("INFO [] x"), "");

  struct Target {
    const char* line;
    const char* target;
  };
  // The marker matches in either letter case, while the host keeps its own. A scheme, a port, IPv6
  // brackets, a final dot and trailing punctuation are cut off, and mere blanks after the marker
  // give an empty target.
  const Target targets[] = {
      {"x inbound connection to www.example.com:443", "www.example.com"},
      {"x INBOUND Connection To tcp://Host.Test:80, more", "Host.Test"},
      {"x inbound connection to [2001:db8::1]:443", "2001:db8::1"},
      {"x inbound connection to host.test.", "host.test"},
      {"x inbound connection to udp://10.0.0.1:53;", "10.0.0.1"},
      {"x inbound connection to    ", ""},
  };
  for (const auto& t : targets) EXPECT_EQ(extractRouteTarget(t.line, {"inbound connection to "}), t.target) << t.line;

  // Addresses come out in canonical form: the brackets go, 0db8 becomes db8, and the trailing word
  // is dropped.
  auto lookup = parseLookupSucceed("INFO [1] dns: lookup succeed for a.test: 10.0.0.1, [2001:0db8::1] junk");
  EXPECT_TRUE(lookup.found);
  EXPECT_EQ(lookup.host, "a.test");
  EXPECT_EQ(lookup.addresses, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
  EXPECT_TRUE(parseLookupSucceed("dns: lookup succeed for a.test: none").found) << "found without an address";
  // Without a colon after the host the line does not count as a lookup at all.
  EXPECT_FALSE(parseLookupSucceed("dns: lookup succeed for a.test").found);
  // Only the bracketed list is read: the mapped IPv6 form yields its IPv4 address, x is skipped,
  // and the address after the closing bracket is ignored.
  EXPECT_EQ(parseResolvedIPs("router: resolved [10.0.0.2 ::ffff:10.0.0.3 x] 10.0.0.4"),
            (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));

  struct Decision {
    const char* line;
    const char* decision;
    const char* target;
  };
  // An empty decision stands for a line that must not be recognised. Recognition takes both a
  // direct or proxy mark and a target after a connect phrase; if either is lacking, found is false
  // and both texts stay empty.
  const Decision decisions[] = {
      {"[1] outbound/direct[direct]: outbound connection to 10.0.0.1:443", "direct", "10.0.0.1"},
      {"[1] outbound/vless[proxy]: outbound connection to a.test:443", "proxy", "a.test"},
      {"[1] outbound/proxy[direct]: connect to a.test:443", "proxy", "a.test"},  // proxy wins
      {"[1] outbound/socks[other]: connection to a.test:443", "", ""},
      {"[1] outbound/direct[direct]: closed", "", ""},
      {"[1] outbound/direct[direct]: connection to ", "", ""},
      // The outbound phrase wins over an earlier bare one; case is kept in the target.
      {"[1] outbound/x[proxy]: connection to a.test:1 then outbound connection to B.Test:80", "proxy", "B.Test"},
      {"[1] Outbound/DIRECT x: CONNECTION TO A.test:1", "direct", "A.test"},
      {"[1] outbound/direct connectionto x connect to c.test:1", "direct", "c.test"},
      {"[1] outbound/direct connection tox.test", "", ""},  // connects, but no word follows a marker
      {"[1] [direct] outbound/ connect to", "", ""},
  };
  for (const auto& d : decisions) {
    auto out = parseOutboundDecision(d.line);
    EXPECT_EQ(out.found, *d.decision != '\0') << d.line;
    EXPECT_EQ(out.decision, out.found ? d.decision : "") << d.line;
    EXPECT_EQ(out.target, d.target) << d.line;
  }
}

TEST(RouteLogTest, RowsFromConnections) {
  // The arguments after the log are the proxy list and the direct list. With both empty, the
  // source column can come only from the logged decision.
  const RuleSet none;
  // Direct by the address database: the address from the outbound line.
  EXPECT_EQ(rowsText(analyseRouteLog(conn(1, "www.example.com", "93.184.216.34",
                                           "outbound/direct[direct]: outbound connection to 93.184.216.34:443"),
                                      none, none)),
            "3 example.com 93.184.216.34 direct IP库直连|");
  // Proxied by default: the address from the lookup.
  EXPECT_EQ(rowsText(analyseRouteLog(conn(1, "www.example.com", "93.184.216.34",
                                           "outbound/vless[proxy]: outbound connection to www.example.com:443"),
                                      none, none)),
            "3 example.com 93.184.216.34 proxy 默认代理|");
  // The user's lists win over the decision, direct before proxy.
  const std::string both = conn(1, "a.example.com", "10.0.0.1", "outbound/vless[proxy]: outbound connection to a.example.com:443") +
                           conn(2, "b.other.test", "10.0.0.2", "outbound/direct[direct]: outbound connection to 10.0.0.2:443");
  // example.com is in both lists and is labelled by the direct one. Only the source follows the
  // lists: the decision column still shows what the log says, so other.test stays direct although
  // its label is 手工代理. The later connection comes first.
  EXPECT_EQ(rowsText(analyseRouteLog(both, {"example.com", "other.test"}, {"example.com"})),
            "6 other.test 10.0.0.2 direct 手工代理|3 example.com 10.0.0.1 proxy 手工直连|");
  // One row per root, from the later connection; no outbound line, no row; colours change nothing.
  const std::string text = conn(1, "a.example.com", "10.0.0.1", "outbound/direct[direct]: outbound connection to 10.0.0.1:443") +
                           "INFO [9 0ms] dns: lookup succeed for lost.test: 10.9.9.9\n" +
                           "\x1b[36mINFO\x1b[0m [\x1b[31m2\x1b[0m 0ms] inbound/mixed[mixed-in]: \x1b[1minbound connection to\x1b[0m "
                           "b.example.com:443\n"
                           "INFO [2 1ms] outbound/vless[proxy]: outbound connection to b.example.com:443\n"
                           "a line without an id\r\n";
  EXPECT_EQ(rowsText(analyseRouteLog(text, none, none)), "6 example.com b.example.com proxy 默认代理|");
  // The text form starts with a heading, separates lines with CRLF and puts none after the last.
  EXPECT_EQ(routeLogText(analyseRouteLog(text, none, none)),
            "记录 | 域名 ---> IP | 结果 | 来源\r\n#6 | example.com ---> b.example.com | 走代理 | 默认代理");
  EXPECT_EQ(routeLogText({}), "暂无路由记录");
}

TEST(RouteLogTest, OnlyTheLastTwoMebibytesCount) {
  // 3 MiB of log: the first connection lies outside the window; lines count from its start.
  std::string early = conn(1, "early.test", "10.0.0.1", "outbound/direct[direct]: outbound connection to 10.0.0.1:443");
  // The filler exceeds 1 MiB, and the block after it plus the last connection comes to just under
  // 2 MiB. The cut therefore falls inside the filler: early.test is outside the window and
  // late.test wholly inside.
  std::string filler;
  while (filler.size() < (3u << 20) - (2u << 20) + 4096) filler += "INFO filler line without an id\n";
  std::string window;
  while (window.size() < (2u << 20) - 300) window += "INFO filler line without an id\n";
  std::string last = conn(2, "late.test", "10.0.0.2", "outbound/direct[direct]: outbound connection to 10.0.0.2:443");
  std::string text = early + filler + window + last;
  auto rows = analyseRouteLog(text, {}, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].root, "late.test");
  // The expected index is the line number of the final outbound line within the last 2 MiB. A
  // first line cut in half still counts as one, because its line feed is inside the window.
  std::string_view kept = std::string_view(text).substr(text.size() - (2u << 20));
  EXPECT_EQ(rows[0].index, static_cast<int64_t>(std::count(kept.begin(), kept.end(), '\n') + (kept.back() == '\n' ? 0 : 1)));
}

// A log of many blocks: colour sequences dropped anywhere into every line (which sends each
// line down the line-by-line path) must give exactly the rows of the plain log.
TEST(RouteLogTest, ColouredLinesGiveTheRowsOfPlainOnes) {
  // The fixed seed produces the same log on each run, so a failure can be repeated.
  std::mt19937 g(11);
  const char* hosts[] = {"www.example.com", "api.github.com", "www.baidu.com", "t.co", "[2001:db8::7]", "10.1.2.3"};
  std::string plain, coloured;
  for (int id = 1; plain.size() < (600u << 10); ++id) {
    const std::string host = hosts[g() % std::size(hosts)];
    const bool direct = g() % 2 == 0;
    std::string lines = fmt::format("INFO [{0} 0ms] inbound/mixed[mixed-in]: inbound connection to {1}:443\n", id, host);
    if (g() % 3 == 0) lines += fmt::format("DEBUG [{} 1ms] router: resolved [10.9.{}.1 ::1]\n", id, g() % 200);
    if (direct) lines += fmt::format("INFO [{} 2ms] dns: lookup succeed for {}: 10.0.{}.1\r\n", id, host, g() % 200);
    lines += fmt::format("INFO [{} 3ms] outbound/{}: outbound connection to {}:443\n", id,
                         direct ? "direct[direct]" : "vless[proxy]", host);
    // Picks an id from 1 up to the current one, so earlier connections turn up again in a line
    // that has a connect phrase but no outbound mark.
    if (g() % 4 == 0) lines += fmt::format("INFO [{} 9s] connection: connection to {}:443 closed\n", g() % id + 1, host);
    plain += lines;
    for (size_t at = 0; at < lines.size();) {
      // Each generated line ends in a line feed, so find succeeds and the loop moves on.
      size_t end = lines.find('\n', at) + 1;
      std::string line = lines.substr(at, end - at);
      const size_t body = line.size() - (line.ends_with("\r\n") ? 2 : 1);  // the line end stays last
      // Both places are in the plain line, the later filled first, so neither splits the other.
      size_t a = g() % body, b = g() % body;
      if (a > b) std::swap(a, b);
      line.insert(b, "\x1b[0m");
      line.insert(a, fmt::format("\x1b[{}m", 30 + g() % 8));
      coloured += line;
      at = end;
    }
  }
  const RuleSet proxy = {"github.com"}, direct = {"t.co"};
  const std::string want = rowsText(analyseRouteLog(plain, proxy, direct));
  EXPECT_EQ(rowsText(analyseRouteLog(coloured, proxy, direct)), want);
  // Guards against two results that are equal only because they are empty: github.com must have
  // produced a row labelled by the proxy list.
  EXPECT_NE(want.find("手工代理"), std::string::npos) << want;
}

TEST(RouteLogTest, TheAppTracesTheRowCountWhenItChanges) {
  vlm::testing::FakeProvider provider;
  TempDir dir;
  platform::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  auto app = App::NewApp(AppEnv{Paths{dir / "prog", dir / "data"}, "0123456789abcdef", &clock, [](int) {}, provider.settings()});
  // Counts the trace events by searching the whole event file; a file that cannot be read counts
  // as 0.
  auto count = [&] {
    std::string ev = files::readAll(dir / "data/events.jsonl").value_or("");
    size_t n = 0;
    for (size_t at = ev.find("routes.count"); at != std::string::npos; at = ev.find("routes.count", at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(app->RouteLogs().empty());
  EXPECT_EQ(count(), 1u) << "the first call is traced, also for no rows";
  // The number of rows is still 0, so the second call adds no event.
  app->RouteLogs();
  EXPECT_EQ(count(), 1u);
  // The log goes from absent to one connection, so the row count changes from 0 to 1 and the next
  // call is traced.
  ASSERT_TRUE(files::writeAtomic(dir / "data/core.log",
                                 conn(1, "a.test", "10.0.0.1", "outbound/direct[direct]: outbound connection to 10.0.0.1:443"), 0600));
  EXPECT_EQ(app->RouteLogs().size(), 1u);
  EXPECT_EQ(count(), 2u);
  // The legacy text and JSON readers must agree with the app on the same row, index 3 being the
  // third line that conn writes.
  EXPECT_EQ(ReadRouteLogs(app->legacy()), "记录 | 域名 ---> IP | 结果 | 来源\r\n#3 | a.test ---> 10.0.0.1 | 直连 | IP库直连");
  EXPECT_EQ(toJsonValue(ReadRouteLogItems(app->legacy())).dump(),
            R"([{"decision":"direct","index":3,"ip":"10.0.0.1","root":"a.test","source":"IP库直连"}])");
}
