#include "legacy/route_log.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <unordered_map>

#include "legacy/state.hpp"
#include "net/ip.hpp"
#include "util/files.hpp"

namespace vlm {

namespace {

constexpr size_t kWindow = 2097152;      // the last 2 MiB of the log
constexpr size_t kMaxLine = 65536;       // a line this long ends the scan

// ESC '[' digits and semicolons 'm' removed; a copy only when the line has an escape.
std::string_view withoutColours(std::string_view line, std::string& scratch) {
  if (line.find('\x1b') == std::string_view::npos) return line;
  scratch.clear();
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
      if (j < line.size() && line[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    scratch.push_back(line[i++]);
  }
  return scratch;
}

size_t findIn(std::string_view hay, std::string_view needle) { return hay.find(needle); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view firstWord(std::string_view s) {
  s = trimmed(s);
  size_t end = 0;
  while (end < s.size() && !isSpace(s[end])) ++end;
  return s.substr(0, end);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view stripChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// "host:port" or "[v6]:port" (any port text); false for anything else.
bool splitHostPort(std::string_view s, std::string_view& host) {
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    if (s.substr(close + 2).find_first_of(":[]") != std::string_view::npos) return false;
    host = s.substr(1, close - 1);
    return true;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  if (s.substr(0, colon).find_first_of("[]") != std::string_view::npos) return false;
  host = s.substr(0, colon);
  return true;
}

std::string canonicalIP(std::string_view word) {
  auto ip = net::parseIp(stripChars(word, " ,;[]"));
  return ip ? net::ipText(*ip) : std::string();
}

std::string firstIPv4(const std::vector<std::string>& list) {
  for (const auto& w : list) {
    if (auto ip = net::parseIPv4(stripChars(w, " ,;[]"))) return net::ipText(*ip);
  }
  return {};
}

struct ConnLog {
  int64_t index = 0;
  std::string inboundHost, lookupHost, outbound, decision;
  std::vector<std::string> resolved;
};

}  // namespace

json toJsonValue(const RouteLogViewItem& i) {
  return json{{"index", i.index}, {"root", i.root}, {"ip", i.ip}, {"decision", i.decision}, {"source", i.source}};
}

json toJsonValue(const std::vector<RouteLogViewItem>& items) {
  json out = json::array();
  for (const auto& i : items) out.push_back(toJsonValue(i));
  return out;
}

namespace {

// One line without colours, and its lower-case copy of the same length: markers are found in
// the copy, text is cut from the line at the same place.
struct Line {
  std::string_view text;
  std::string_view lower;
};

// ASCII lower case of `in` into `out` (same length); branch-free so the compiler vectorises it.
void lowerInto(std::string_view in, std::string& out) {
  out.resize(in.size());
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = src[i];
    dst[i] = static_cast<unsigned char>(c | (static_cast<unsigned char>(c - 'A') < 26u ? 0x20 : 0));
  }
}

Line prepare(std::string_view raw, std::string& clean, std::string& lower) {
  std::string_view text = withoutColours(raw, clean);
  lowerInto(text, lower);
  return {text, lower};
}

std::string_view idOf(const Line& l) {
  size_t open = l.text.find('['), close = l.text.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return {};
  return firstWord(l.text.substr(open + 1, close - open - 1));
}

std::string targetOf(const Line& l, std::initializer_list<std::string_view> markers) {
  for (std::string_view marker : markers) {
    size_t at = findIn(l.lower, marker);
    if (at == std::string_view::npos) continue;
    std::string_view whole = stripChars(firstWord(l.text.substr(at + marker.size())), " ,;");
    // An IPv6 destination is written "[address]:port"; stripping its brackets first would
    // leave "address]:port", which is no host at all.
    std::string_view host;
    if (whole.starts_with("[") && splitHostPort(whole, host)) return std::string(host);
    std::string_view word = stripChars(whole, " ,;[]");
    if (word.empty()) return {};
    if (word.starts_with("tcp://")) word.remove_prefix(6);
    if (word.starts_with("udp://")) word.remove_prefix(6);
    if (splitHostPort(word, host)) return std::string(host);
    return std::string(stripChars(word, "."));
  }
  return {};
}

LookupLine lookupOf(const Line& l) {
  constexpr std::string_view marker = "dns: lookup succeed for ";
  size_t at = findIn(l.lower, marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = trimmed(l.text.substr(at + marker.size()));
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return {};
  LookupLine out;
  out.found = true;
  out.host = std::string(trimmed(rest.substr(0, colon)));
  for (std::string_view w : words(rest.substr(colon + 1))) {
    if (std::string ip = canonicalIP(w); !ip.empty()) out.addresses.push_back(std::move(ip));
  }
  return out;
}

std::vector<std::string> resolvedOf(const Line& l) {
  constexpr std::string_view marker = "router: resolved [";
  size_t at = findIn(l.lower, marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = l.text.substr(at + marker.size());
  rest = rest.substr(0, rest.find(']'));
  std::vector<std::string> out;
  for (std::string_view w : words(rest)) {
    if (std::string ip = canonicalIP(w); !ip.empty()) out.push_back(std::move(ip));
  }
  return out;
}

OutboundLine outboundOf(const Line& l) {
  const auto has = [&](std::string_view m) { return findIn(l.lower, m) != std::string_view::npos; };
  if (!has("outbound/") || (!has("connection to") && !has("connect to"))) return {};
  OutboundLine out;
  if (has("[direct]") || has("outbound/direct")) out.decision = "direct";
  if (has("[proxy]") || has("outbound/proxy") || has("outbound/vless")) out.decision = "proxy";
  if (out.decision.empty()) return {};
  out.target = targetOf(l, {"outbound connection to ", "connection to ", "connect to "});
  if (out.target.empty()) return {};
  out.found = true;
  return out;
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::string routeLogID(std::string_view raw) {
  std::string clean, lower;
  return std::string(idOf(prepare(raw, clean, lower)));
}

std::string extractRouteTarget(std::string_view raw, const std::vector<std::string_view>& markers) {
  std::string clean, lower;
  Line l = prepare(raw, clean, lower);
  for (std::string_view marker : markers) {
    if (findIn(l.lower, marker) != std::string_view::npos) return targetOf(l, {marker});
  }
  return {};
}

LookupLine parseLookupSucceed(std::string_view raw) {
  std::string clean, lower;
  return lookupOf(prepare(raw, clean, lower));
}

std::vector<std::string> parseResolvedIPs(std::string_view raw) {
  std::string clean, lower;
  return resolvedOf(prepare(raw, clean, lower));
}

OutboundLine parseOutboundDecision(std::string_view raw) {
  std::string clean, lower;
  return outboundOf(prepare(raw, clean, lower));
}

std::vector<RouteLogViewItem> analyseRouteLog(std::string_view text, const RuleSet& proxy, const RuleSet& direct) {
  if (text.size() > kWindow) text = text.substr(text.size() - kWindow);
  std::unordered_map<std::string, ConnLog, StringHash, std::equal_to<>> conns;
  int64_t number = 0;
  size_t pos = 0;
  std::string clean, lower;
  // The whole window in lower case at once; a line with colour sequences gets its own copy.
  std::string lowerText;
  lowerInto(text, lowerText);
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t start = pos;
    std::string_view raw = text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.size() >= kMaxLine) break;
    ++number;
    // Cheap rejection first: a line without a bracket has no id.
    if (raw.find('[') == std::string_view::npos) continue;
    Line l = raw.find('\x1b') == std::string_view::npos ? Line{raw, std::string_view(lowerText).substr(start, raw.size())}
                                                        : prepare(raw, clean, lower);
    std::string_view id = idOf(l);
    if (id.empty()) continue;
    auto it = conns.find(id);
    if (it == conns.end()) it = conns.emplace(std::string(id), ConnLog{}).first;
    ConnLog& c = it->second;
    c.index = number;
    // Inbound and outbound lines both say "connect"; most other lines can skip their parsers.
    const bool connects = findIn(l.lower, "connect") != std::string_view::npos;
    if (connects && findIn(l.lower, "inbound connection to ") != std::string_view::npos) {
      if (std::string host = targetOf(l, {"inbound connection to "}); !host.empty()) c.inboundHost = std::move(host);
    }
    if (auto lookup = lookupOf(l); lookup.found) {
      c.lookupHost = std::move(lookup.host);
      c.resolved = std::move(lookup.addresses);
    }
    if (auto ips = resolvedOf(l); !ips.empty()) c.resolved = std::move(ips);
    if (auto out = connects ? outboundOf(l) : OutboundLine{}; out.found) {
      c.outbound = std::move(out.target);
      c.decision = std::move(out.decision);
    }
  }

  std::unordered_map<std::string, RouteLogViewItem> byRoot;
  // Few sites, many connections: each host's rule target (a public-suffix lookup) once.
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> roots;
  for (auto& [id, c] : conns) {
    if (c.decision.empty()) continue;
    const std::string& host = !c.inboundHost.empty() ? c.inboundHost : !c.lookupHost.empty() ? c.lookupHost : c.outbound;
    auto known = roots.find(host);
    if (known == roots.end()) known = roots.emplace(host, normalizeRuleTarget(host)).first;
    const std::string& root = known->second;
    if (root.empty()) continue;
    RouteLogViewItem item;
    item.index = c.index;
    item.root = root;
    if (net::parseIPv4(c.outbound)) {
      item.ip = c.outbound;
    } else if (std::string v4 = firstIPv4(c.resolved); !v4.empty()) {
      item.ip = v4;
    } else {
      item.ip = c.outbound.empty() ? "-" : c.outbound;
    }
    item.decision = c.decision;
    item.source = direct.contains(root)        ? "手工直连"
                  : proxy.contains(root)       ? "手工代理"
                  : c.decision == "direct"     ? "IP库直连"
                                               : "默认代理";
    auto [it, fresh] = byRoot.try_emplace(root, item);
    if (!fresh && item.index > it->second.index) it->second = std::move(item);
  }
  std::vector<RouteLogViewItem> rows;
  rows.reserve(byRoot.size());
  for (auto& [root, item] : byRoot) rows.push_back(std::move(item));
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.index > b.index; });
  return rows;
}

std::vector<RouteLogViewItem> readRouteLogFile(LegacyApp& app, const std::string& path) {
  AppState state;
  {
    std::lock_guard lock(app.mu);
    state = app.loadStateLocked();
  }
  RuleSet proxy = ruleSetFromText(state.ProxyDomains), direct = ruleSetFromText(state.DirectDomains);
  // Only the window is read: the log may be far larger.
  auto text = files::readTail(path, kWindow);
  if (!text) return {};
  return analyseRouteLog(*text, proxy, direct);
}

std::vector<RouteLogViewItem> ReadRouteLogItems(LegacyApp& app) { return readRouteLogFile(app, app.paths().logPath()); }

std::string routeLogText(const std::vector<RouteLogViewItem>& rows) {
  if (rows.empty()) return "暂无路由记录";
  std::string out = "记录 | 域名 ---> IP | 结果 | 来源";
  for (const auto& r : rows) {
    std::string word = r.decision == "proxy" ? "走代理" : r.decision == "direct" ? "直连" : r.decision;
    out += fmt::format("\r\n#{} | {} ---> {} | {} | {}", r.index, r.root, r.ip, word, r.source);
  }
  return out;
}

std::string ReadRouteLogs(LegacyApp& app) { return routeLogText(ReadRouteLogItems(app)); }

}  // namespace vlm
