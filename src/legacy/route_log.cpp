#include "legacy/route_log.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <unordered_map>

#include "legacy/state.hpp"
#include "net/ip.hpp"
#include "util/files.hpp"

namespace vlm {

namespace {

constexpr size_t kWindow = 2097152;      // the last 2 MiB of the log
constexpr size_t kMaxLine = 65536;       // a line this long ends the scan
constexpr size_t kBlock = 32768;         // lines analysed together while they sit in cache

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

// How common a byte is in core log lines, most common first; bytes not listed are rarer still.
constexpr std::string_view kCommonBytes = " 0123456789eonitcsardulm.:-bphwgfyx/[]vk";

constexpr std::array<uint8_t, 256> rarityTable() {
  std::array<uint8_t, 256> t{};
  t.fill(255);
  for (size_t i = 0; i < kCommonBytes.size(); ++i) t[static_cast<uint8_t>(kCommonBytes[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kRarity = rarityTable();

// A marker searched for by its rarest byte: a search led by the first byte stops at every
// 'c' or 'o' of a line and compares there, which is most of the analysis time.
struct Marker {
  std::string_view text;
  size_t anchor = 0;
  constexpr Marker(std::string_view t) : text(t) {  // NOLINT: literals convert implicitly
    for (size_t i = 1; i < t.size(); ++i) {
      if (kRarity[static_cast<uint8_t>(t[i])] > kRarity[static_cast<uint8_t>(t[anchor])]) anchor = i;
    }
  }
  constexpr Marker(const char* t) : Marker(std::string_view(t)) {}
};

// The first occurrence of the marker, exactly as `std::string_view::find`: anchors are met
// left to right, so the first full match is the leftmost one.
size_t findIn(std::string_view hay, const Marker& m) {
  const size_t n = m.text.size();
  if (n == 0) return 0;
  if (hay.size() < n) return std::string_view::npos;
  const char a = m.text[m.anchor];
  const char* base = hay.data();
  const char* p = base + m.anchor;
  const char* last = base + (hay.size() - n) + m.anchor;  // the last place the anchor can sit
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, a, static_cast<size_t>(last - p) + 1));
    if (!p) break;
    const char* start = p - m.anchor;
    if (std::memcmp(start, m.text.data(), n) == 0) return static_cast<size_t>(start - base);
    ++p;
  }
  return std::string_view::npos;
}

constexpr Marker kInboundTo("inbound connection to ");
constexpr Marker kLookup("dns: lookup succeed for ");
constexpr Marker kResolved("router: resolved [");
constexpr Marker kOutbound("outbound/");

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

template <class F>
void forEachWord(std::string_view s, F&& each) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) each(s.substr(start, i - start));
  }
}

std::string_view stripChars(std::string_view s, std::string_view chars) {
  const auto in = [&](char c) {
    for (char x : chars) {
      if (x == c) return true;
    }
    return false;
  };
  while (!s.empty() && in(s.front())) s.remove_prefix(1);
  while (!s.empty() && in(s.back())) s.remove_suffix(1);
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

// Texts are views into the analysed text (or into kept copies of cleaned lines); nothing is
// copied per line but the canonical addresses.
struct ConnLog {
  int64_t index = 0;
  std::string_view inboundHost, lookupHost, outbound, decision;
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

// The host of the word after a marker that starts at `at`; a view into the line's text.
std::string_view targetAt(const Line& l, size_t at, size_t markerSize) {
  std::string_view whole = stripChars(firstWord(l.text.substr(at + markerSize)), " ,;");
  // An IPv6 destination is written "[address]:port"; stripping its brackets first would
  // leave "address]:port", which is no host at all.
  std::string_view host;
  if (whole.starts_with("[") && splitHostPort(whole, host)) return host;
  std::string_view word = stripChars(whole, " ,;[]");
  if (word.empty()) return {};
  if (word.starts_with("tcp://")) word.remove_prefix(6);
  if (word.starts_with("udp://")) word.remove_prefix(6);
  if (splitHostPort(word, host)) return host;
  return stripChars(word, ".");
}

// After the first of the markers the line holds.
std::string_view targetOf(const Line& l, std::initializer_list<std::string_view> markers) {
  for (std::string_view marker : markers) {
    if (size_t at = findIn(l.lower, marker); at != std::string_view::npos) return targetAt(l, at, marker.size());
  }
  return {};
}

// Calls `each(at)` for every start of `m` in `hay`, in order, until it returns true.
template <class F>
void eachIn(std::string_view hay, const Marker& m, F&& each) {
  for (size_t from = 0, p; (p = findIn(hay.substr(from), m)) != std::string_view::npos; from += p + 1) {
    if (each(from + p)) return;
  }
}

struct LookupView {
  bool found = false;
  std::string_view host;
  std::vector<std::string> addresses;
};

LookupView lookupAt(const Line& l, size_t at) {
  constexpr std::string_view marker = "dns: lookup succeed for ";
  std::string_view rest = trimmed(l.text.substr(at + marker.size()));
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return {};
  LookupView out;
  out.found = true;
  out.host = trimmed(rest.substr(0, colon));
  forEachWord(rest.substr(colon + 1), [&](std::string_view w) {
    if (std::string ip = canonicalIP(w); !ip.empty()) out.addresses.push_back(std::move(ip));
  });
  return out;
}

std::vector<std::string> resolvedAt(const Line& l, size_t at) {
  constexpr std::string_view marker = "router: resolved [";
  std::string_view rest = l.text.substr(at + marker.size());
  rest = rest.substr(0, rest.find(']'));
  std::vector<std::string> out;
  forEachWord(rest, [&](std::string_view w) {
    if (std::string ip = canonicalIP(w); !ip.empty()) out.push_back(std::move(ip));
  });
  return out;
}

// One walk over each kind of place the decision can be read from, instead of a search of the
// whole line for each word the decision accepts.
struct OutboundView {
  bool found = false;
  std::string_view target;
  std::string_view decision;
};

OutboundView outboundOf(const Line& l) {
  const std::string_view s = l.lower;
  const auto at = [&](size_t p, std::string_view w) { return p <= s.size() && s.substr(p).starts_with(w); };
  bool outbound = false, direct = false, proxy = false;
  eachIn(s, "outbound/", [&](size_t p) {
    outbound = true;
    p += 9;
    direct = direct || at(p, "direct");
    proxy = proxy || at(p, "proxy") || at(p, "vless");
    return false;
  });
  if (!outbound) return {};
  // "connection to" and "connect to" both begin with "connect"; the target follows the first
  // "outbound connection to ", else the first "connection to ", else the first "connect to ".
  bool connects = false;
  size_t outboundTo = std::string_view::npos, connectionTo = std::string_view::npos, connectTo = std::string_view::npos;
  eachIn(s, "connect", [&](size_t p) {
    if (at(p + 7, "ion to")) {
      connects = true;
      if (at(p + 13, " ")) {
        if (connectionTo == std::string_view::npos) connectionTo = p;
        if (outboundTo == std::string_view::npos && p >= 9 && s.substr(p - 9, 9) == "outbound ") outboundTo = p - 9;
      }
    } else if (at(p + 7, " to")) {
      connects = true;
      if (connectTo == std::string_view::npos && at(p + 10, " ")) connectTo = p;
    }
    return outboundTo != std::string_view::npos;
  });
  if (!connects) return {};
  eachIn(s, "[", [&](size_t p) {
    direct = direct || at(p, "[direct]");
    proxy = proxy || at(p, "[proxy]");
    return false;
  });
  OutboundView out;
  if (proxy) out.decision = "proxy";
  else if (direct) out.decision = "direct";
  else return {};
  if (outboundTo != std::string_view::npos) out.target = targetAt(l, outboundTo, 23);
  else if (connectionTo != std::string_view::npos) out.target = targetAt(l, connectionTo, 14);
  else if (connectTo != std::string_view::npos) out.target = targetAt(l, connectTo, 11);
  if (out.target.empty()) return {};
  out.found = true;
  return out;
}

// Ids are a few digits: an inline hash beats the library's call per line.
struct IdHash {
  size_t operator()(std::string_view s) const {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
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
    if (findIn(l.lower, marker) != std::string_view::npos) return std::string(targetOf(l, {marker}));
  }
  return {};
}

LookupLine parseLookupSucceed(std::string_view raw) {
  std::string clean, lower;
  Line l = prepare(raw, clean, lower);
  size_t at = findIn(l.lower, kLookup);
  if (at == std::string_view::npos) return {};
  LookupView v = lookupAt(l, at);
  return {v.found, std::string(v.host), std::move(v.addresses)};
}

std::vector<std::string> parseResolvedIPs(std::string_view raw) {
  std::string clean, lower;
  Line l = prepare(raw, clean, lower);
  size_t at = findIn(l.lower, kResolved);
  return at == std::string_view::npos ? std::vector<std::string>{} : resolvedAt(l, at);
}

OutboundLine parseOutboundDecision(std::string_view raw) {
  std::string clean, lower;
  OutboundView v = outboundOf(prepare(raw, clean, lower));
  return {v.found, std::string(v.target), std::string(v.decision)};
}

namespace {


// Every place a marker starts in a block of lines, in order. Lines ask in order whether one
// starts inside them, so one pass over the block replaces a search in every line.
struct Hits {
  std::vector<size_t> at;
  size_t next = 0;
  bool within(size_t begin, size_t end) {
    while (next < at.size() && at[next] < begin) ++next;
    return next < at.size() && at[next] < end;
  }
};

// Where each marker (two bytes or longer) starts in the block: one pass tests sixteen places at
// once for every marker's first and last byte and compares the whole marker only where both
// agree. Bytes that far apart rarely agree by chance, even where the marker's words are common.
struct Probe {
  std::string_view text;  // first and last byte are tested
  Hits* hits;
};

// Verifies a candidate place and records it.
inline void check(const char* w, size_t s, const Probe& probe) {
  if (std::memcmp(w + s, probe.text.data(), probe.text.size()) == 0) probe.hits->at.push_back(s);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Thirty-two places at once where the processor has AVX2 (asked once at run time).
template <size_t N>
__attribute__((target("avx2"))) size_t scanWide(const char* w, size_t size, size_t reach, const std::array<Probe, N>& probes) {
  __m256i a[N], b[N];
  for (size_t k = 0; k < N; ++k) {
    a[k] = _mm256_set1_epi8(probes[k].text.front());
    b[k] = _mm256_set1_epi8(probes[k].text.back());
  }
  size_t p = 0;
  for (; p + reach + 16 <= size; p += 32) {
    for (size_t k = 0; k < N; ++k) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + p));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + p + probes[k].text.size() - 1));
      auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, a[k]), _mm256_cmpeq_epi8(y, b[k]))));
      for (; mask != 0; mask &= mask - 1) check(w, p + static_cast<size_t>(__builtin_ctz(mask)), probes[k]);
    }
  }
  return p;
}
bool haveWide() {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}
#endif

// Where each marker (two bytes or longer) starts in the block: one pass tests many places at
// once for every marker's first and last byte and compares the whole marker only where both
// agree. Bytes that far apart rarely agree by chance, even where the marker's words are common.
template <size_t N>
void findAll(std::string_view block, const std::array<const Marker*, N>& markers, const std::array<Hits*, N>& hits) {
  std::array<Probe, N> probes;
  size_t reach = 0;  // the widest marker, plus one vector
  for (size_t k = 0; k < N; ++k) {
    probes[k] = {markers[k]->text, hits[k]};
    reach = std::max(reach, markers[k]->text.size() + 15);
    hits[k]->at.clear();
    hits[k]->next = 0;
  }
  const char* w = block.data();
  size_t p = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (haveWide()) p = scanWide<N>(w, block.size(), reach, probes);
#endif
#ifdef __SSE2__
  __m128i a[N], b[N];
  for (size_t k = 0; k < N; ++k) {
    a[k] = _mm_set1_epi8(probes[k].text.front());
    b[k] = _mm_set1_epi8(probes[k].text.back());
  }
  // Every place tested here has room for the longest marker, so no test reads past the block.
  for (; p + reach <= block.size(); p += 16) {
    for (size_t k = 0; k < N; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + p));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + p + probes[k].text.size() - 1));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, a[k]), _mm_cmpeq_epi8(y, b[k]))));
      for (; mask != 0; mask &= mask - 1) check(w, p + static_cast<size_t>(__builtin_ctz(mask)), probes[k]);
    }
  }
#endif
  for (; p < block.size(); ++p) {
    for (size_t k = 0; k < N; ++k) {
      if (p + probes[k].text.size() <= block.size() && w[p] == probes[k].text.front()) check(w, p, probes[k]);
    }
  }
}

}  // namespace

std::vector<RouteLogViewItem> analyseRouteLog(std::string_view text, const RuleSet& proxy, const RuleSet& direct) {
  if (text.size() > kWindow) text = text.substr(text.size() - kWindow);
  std::unordered_map<std::string_view, ConnLog, IdHash> conns;
  conns.reserve(text.size() / 256);
  // Cleaned copies of lines with colour sequences, kept while views into them are held.
  std::deque<std::string> kept;
  int64_t number = 0;
  std::string clean, lower, lowerBlock;
  Hits escapes, inbound, lookups, resolved, outbound;
  // The window goes by blocks of whole lines small enough to stay in cache while they are
  // lowered, searched for each marker and parsed: one trip through memory instead of one per
  // marker. A marker has no line feed, so a match lies inside one line; a line with colour
  // sequences is cleaned and searched on its own, since removing them can join a marker.
  for (size_t from = 0; from < text.size();) {
    size_t to = text.size();
    if (from + kBlock < text.size()) {
      size_t nl = text.find('\n', from + kBlock);
      if (nl != std::string_view::npos) to = nl + 1;
    }
    const std::string_view block = text.substr(from, to - from);
    from = to;
    lowerInto(block, lowerBlock);
    const std::string_view lowered = lowerBlock;
    escapes.at.clear();
    escapes.next = 0;
    for (size_t at = 0; (at = block.find('\x1b', at)) != std::string_view::npos; ++at) escapes.at.push_back(at);
    findAll<4>(lowered, {&kInboundTo, &kLookup, &kResolved, &kOutbound}, {&inbound, &lookups, &resolved, &outbound});
    for (size_t pos = 0; pos < block.size();) {
      size_t end = block.find('\n', pos);
      const size_t start = pos;
      std::string_view raw = block.substr(pos, (end == std::string_view::npos ? block.size() : end) - pos);
      pos = end == std::string_view::npos ? block.size() : end + 1;
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      if (raw.size() >= kMaxLine) {
        from = text.size();
        break;
      }
      ++number;
      const size_t stop = start + raw.size();
      const bool plain = !escapes.within(start, stop);
      Line l{raw, lowered.substr(start, raw.size())};
      if (!plain) {
        l = prepare(raw, clean, lower);
        l.text = kept.emplace_back(l.text);
      }
      std::string_view id = idOf(l);
      if (id.empty()) continue;
      auto it = conns.find(id);
      if (it == conns.end()) it = conns.emplace(id, ConnLog{}).first;
      ConnLog& c = it->second;
      c.index = number;
      // Where the marker first starts in the line, or npos.
      const auto where = [&](Hits& hits, const Marker& m) {
        if (!plain) return findIn(l.lower, m);
        return hits.within(start, stop) ? hits.at[hits.next] - start : std::string_view::npos;
      };
      if (size_t at = where(inbound, kInboundTo); at != std::string_view::npos) {
        if (std::string_view host = targetAt(l, at, kInboundTo.text.size()); !host.empty()) c.inboundHost = host;
      }
      if (size_t at = where(lookups, kLookup); at != std::string_view::npos) {
        if (auto lookup = lookupAt(l, at); lookup.found) {
          c.lookupHost = lookup.host;
          c.resolved = std::move(lookup.addresses);
        }
      }
      if (size_t at = where(resolved, kResolved); at != std::string_view::npos) {
        if (auto ips = resolvedAt(l, at); !ips.empty()) c.resolved = std::move(ips);
      }
      if (where(outbound, kOutbound) != std::string_view::npos) {
        if (auto out = outboundOf(l); out.found) {
          c.outbound = out.target;
          c.decision = out.decision;
        }
      }
    }
  }

  // Per root the connection seen last; rows are made only for those.
  std::unordered_map<std::string_view, const ConnLog*> byRoot;
  // Few sites, many connections: each host's rule target (a public-suffix lookup) once.
  std::unordered_map<std::string_view, std::string> roots;
  for (const auto& [id, c] : conns) {
    if (c.decision.empty()) continue;
    const std::string_view host = !c.inboundHost.empty() ? c.inboundHost : !c.lookupHost.empty() ? c.lookupHost : c.outbound;
    auto known = roots.find(host);
    if (known == roots.end()) known = roots.emplace(host, normalizeRuleTarget(host)).first;
    const std::string& root = known->second;
    if (root.empty()) continue;
    auto [it, fresh] = byRoot.try_emplace(root, &c);
    if (!fresh && c.index > it->second->index) it->second = &c;
  }
  std::vector<RouteLogViewItem> rows;
  rows.reserve(byRoot.size());
  for (const auto& [root, conn] : byRoot) {
    const ConnLog& c = *conn;
    RouteLogViewItem item;
    item.index = c.index;
    item.root = root;
    if (net::parseIPv4(c.outbound)) {
      item.ip = c.outbound;
    } else if (std::string v4 = firstIPv4(c.resolved); !v4.empty()) {
      item.ip = std::move(v4);
    } else {
      item.ip = c.outbound.empty() ? "-" : std::string(c.outbound);
    }
    item.decision = c.decision;
    item.source = direct.contains(item.root)   ? "手工直连"
                  : proxy.contains(item.root)  ? "手工代理"
                  : c.decision == "direct"     ? "IP库直连"
                                               : "默认代理";
    rows.push_back(std::move(item));
  }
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
