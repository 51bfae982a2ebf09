// Route log analysis: reads the core's log after the fact and tells, per destination site,
// how its most recent connection was routed (the registrable domain or address, the address
// used, proxy or direct, and why). Read-only and stateless: every call reads the file again,
// only its last 2 MiB, in one pass; lines that match nothing are ignored and a missing or
// unreadable log gives no rows. It relies only on a few fixed substrings of the core's lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "legacy/legacy_app.hpp"
#include "legacy/rules.hpp"
#include "util/json.hpp"

namespace vlm {

struct RouteLogViewItem {
  int64_t index = 0;      // the connection's last line within the analysed window
  std::string root;       // rule target of its host
  std::string ip;         // the address used, "-" at worst
  std::string decision;   // "proxy" or "direct"
  std::string source;     // "手工直连", "手工代理", "IP库直连" or "默认代理"
};
json toJsonValue(const RouteLogViewItem& item);
json toJsonValue(const std::vector<RouteLogViewItem>& items);

// The line parsers (colour sequences removed first).
std::string routeLogID(std::string_view line);
std::string extractRouteTarget(std::string_view line, const std::vector<std::string_view>& markers);
struct LookupLine {
  bool found = false;
  std::string host;
  std::vector<std::string> addresses;
};
LookupLine parseLookupSucceed(std::string_view line);
std::vector<std::string> parseResolvedIPs(std::string_view line);
struct OutboundLine {
  bool found = false;
  std::string target;
  std::string decision;
};
OutboundLine parseOutboundDecision(std::string_view line);

// Rows of the log text, newest first, judged against the given user lists.
std::vector<RouteLogViewItem> analyseRouteLog(std::string_view text, const RuleSet& proxy, const RuleSet& direct);
// Rows of the log at `path` with the saved lists of `app` (read under its mutex).
std::vector<RouteLogViewItem> readRouteLogFile(LegacyApp& app, const std::string& path);

std::vector<RouteLogViewItem> ReadRouteLogItems(LegacyApp& app);
// "暂无路由记录", or a header and one "#index | root ---> ip | 走代理/直连 | source" line per row,
// joined with CR LF.
std::string ReadRouteLogs(LegacyApp& app);
std::string routeLogText(const std::vector<RouteLogViewItem>& rows);

}  // namespace vlm
