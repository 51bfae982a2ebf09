/*
 * Turns pasted text or a downloaded body into nodes and edits the saved entries. The edits are
 * callbacks run by changeState, which hands them the state to alter. Reading goes from
 * ParseSelectedNodes to parseNodesForEntry, which either takes the entry's source as a link or
 * fetches it, depending on the type SaveEntry stored. Both ways end in nodesFromLines, the one
 * place where nodes are made.
 */
#include "legacy/entries.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "util/text.hpp"
#include "net/url.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

namespace vlm {
namespace {

constexpr char kEmptySource[] = "empty source";
constexpr char kNoSelectedEntry[] = "no selected entry";
constexpr char kNoNodes[] = "no vless/hysteria2 nodes parsed";

// The -1 also covers "=", blanks and the URL-safe "-" and "_", so one of these within the data
// makes decodeStd fail.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet only. `padded`: the length is a multiple of four and "=" may close the
// last group; otherwise no "=" at all and a lone trailing character is an error.
bool decodeStd(std::string_view s, bool padded, std::string& out) {
  size_t dataLen = s.size();
  if (padded) {
    if (s.size() % 4 != 0) return false;
    if (dataLen && s[dataLen - 1] == '=') --dataLen;
    if (dataLen && s[dataLen - 1] == '=') --dataLen;
    if (s.size() - dataLen > 0 && dataLen % 4 < 2) return false;
  } else if (s.size() % 4 == 1) {
    return false;
  }
  // decodeBase64Text passes the same string to both attempts, and a failed one may have left bytes
  // in it.
  out.clear();
  out.reserve(dataLen / 4 * 3 + 3);
  // Six bits enter per character and a byte leaves once eight are waiting. "QUI=" has three data
  // characters, 16, 20 and 8: after the second, 12 bits are held and the top eight give 65 ("A");
  // after the third, ten are held and give 66 ("B"). The two bits left over are dropped. Old bits
  // shifted out of `acc` do no harm, as they have been written already.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < dataLen; ++i) {
    int v = base64Value(s[i]);
    if (v < 0) return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return true;
}

// Only `hay` is folded, and only its ASCII letters, so `needle` must be given in lower case.
bool containsNoCase(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? char(a + 32) : a) == b;
  });
  return it != hay.end();
}

// The views point into `s`, which must outlive them. "a\nb\n" gives three lines, the last one
// empty, and an empty text gives one empty line.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    lines.push_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

json toJsonValue(const Node& node) { return json{{"id", node.ID}, {"tag", node.Tag}, {"link", node.Link}}; }

// Starting from an explicit array makes an empty list come out as [] and not null.
json toJsonValue(const std::vector<Node>& nodes) {
  json list = json::array();
  for (const auto& n : nodes) list.push_back(toJsonValue(n));
  return list;
}

bool isSingleNodeLink(std::string_view textIn) {
  std::string t = text::toLower(text::trimSpace(textIn));
  return t.starts_with("vless://") || t.starts_with("hysteria2://") || t.starts_with("hy2://");
}

std::string decodeBase64Text(std::string_view textIn) {
  std::string joined;
  joined.reserve(textIn.size());
  for (char c : textIn) {
    if (c != '\n' && c != '\r') joined.push_back(c);
  }
  std::string_view t = text::trimSpace(joined);
  if (t.empty()) return {};
  std::string out;
  // The padded form is tried first; a text such as "QUI", whose length is not a multiple of four,
  // fails there and is decoded by the second attempt.
  if (decodeStd(t, true, out)) return out;
  if (decodeStd(t, false, out)) return out;
  return {};
}

// Used for Hysteria2 links too, so they share the same default name. A link that does not parse or
// a fragment that does not decode also gives the default. Trimming only tests for a blank name:
// the tag returned keeps its outer spaces.
std::string parseVlessTag(std::string_view link) {
  static const std::string kDefault = "vless-node";
  auto url = net::parseUrl(text::trimSpace(link));
  if (!url) return kDefault;
  std::string_view fragment = url->fragment;
  if (!fragment.empty() && fragment[0] == '#') fragment.remove_prefix(1);
  auto decoded = net::decodeQueryComponent(fragment);
  if (!decoded || text::trimSpace(*decoded).empty()) return kDefault;
  return *decoded;
}

// The index keeps the ids apart when one link stands on two lines: the same link on the first and
// third lines ends in "-0" and "-2".
std::string nodeID(std::string_view trimmedLink, size_t index) {
  std::string digest = crypto::md5(trimmedLink);
  return toHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(digest.data()), 8)) + "-" +
         std::to_string(index);
}

std::string entryID(std::chrono::system_clock::time_point when) {
  auto sinceEpoch = when.time_since_epoch();
  // Rounding down, not towards zero, keeps the nanoseconds from going negative before 1970: -0.25
  // s becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - secs).count();
  std::time_t t = std::time_t(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{:09}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec, nanos);
}

Result<std::vector<Node>> nodesFromLines(const std::vector<std::string_view>& lines) {
  std::vector<Node> nodes;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view link = text::trimSpace(lines[i]);
    if (!isSingleNodeLink(link)) continue;
    nodes.push_back(Node{nodeID(link, i), parseVlessTag(link), std::string(link)});
  }
  // A successful result therefore holds at least one node.
  if (nodes.empty()) return fail(kNoNodes);
  return nodes;
}

Result<std::vector<Node>> nodesFromSubscriptionBody(std::string_view body) {
  // Plain text when any link scheme shows; a list of only Hysteria2 links is plain text too.
  if (containsNoCase(body, "vless://") || containsNoCase(body, "hysteria2://") || containsNoCase(body, "hy2://")) {
    // ":" is not in the Base64 alphabet, so a body containing one of these schemes could not have
    // been decoded anyway.
    return nodesFromLines(splitLines(body));
  }
  std::string decoded = decodeBase64Text(body);
  if (decoded.empty()) return fail(kNoNodes);
  return nodesFromLines(splitLines(decoded));
}

net::ClientOptions subscriptionClientOptions(const Settings& settings) {
  net::ClientOptions o;
  o.timeout = kSubscriptionTimeout;
  o.redirects = net::RedirectMode::Follow;
  o.extraCAFile = settings.extraCAFile;
  o.connectTo = settings.connectTo;
  return o;
}

Result<std::vector<Node>> parseNodesForEntry(const Entry& entry, const net::ClientOptions& options) {
  // Any type other than "node" is treated as an address to fetch.
  if (entry.Type == "node") return nodesFromLines({std::string_view(entry.Source)});
  net::HttpClient client(options);
  net::Request request;
  request.url = entry.Source;
  // A node list is a few kilobytes; the cap keeps a hostile address from filling memory.
  request.maxBody = kMaxSubscriptionBytes;
  auto response = client.send(request);
  if (!response) return std::unexpected(response.error());
  // Checked before parsing, because a body cut at the cap would otherwise pass for a complete,
  // shorter list.
  if (response->truncated) return fail("subscription is larger than 16 MiB");
  return nodesFromSubscriptionBody(response->body);
}

// Saving a source that is already listed selects the existing entry and refreshes its type; its
// id, name and position stay. A new source goes to the front of the list and becomes the selected
// one.
StateChange SaveEntry(LegacyApp& app, std::string_view sourceIn, std::chrono::system_clock::time_point now) {
  std::string source(text::trimSpace(sourceIn));
  bool node = isSingleNodeLink(source);
  std::string type = node ? "node" : "subscription";
  return changeState(app, [&](AppState& s) -> Result<> {
    if (source.empty()) return fail(kEmptySource);
    std::vector<Entry> entries = s.Entries.value_or(std::vector<Entry>{});
    for (auto& e : entries) {
      if (e.Source != source) continue;
      s.SelectedEntryID = e.ID;
      e.Type = type;
      s.Entries = std::move(entries);
      return {};
    }
    Entry e{entryID(now), node ? parseVlessTag(source) : "订阅", source, type};
    // The id must be copied before the next line moves `e` into the list.
    s.SelectedEntryID = e.ID;
    entries.insert(entries.begin(), std::move(e));
    s.Entries = std::move(entries);
    return {};
  });
}

// Deleting the selected entry leaves nothing selected; no neighbour takes its place. An unknown id
// removes nothing and still succeeds.
StateChange DeleteEntry(LegacyApp& app, std::string_view id) {
  return changeState(app, [&](AppState& s) -> Result<> {
    if (s.Entries) std::erase_if(*s.Entries, [&](const Entry& e) { return e.ID == id; });
    if (s.SelectedEntryID == id) s.SelectedEntryID.clear();
    return {};
  });
}

// The id is stored without a lookup; one that matches no entry shows up in ParseSelectedNodes as
// "no selected entry".
StateChange SelectEntry(LegacyApp& app, std::string_view id) {
  return changeState(app, [&](AppState& s) -> Result<> {
    s.SelectedEntryID = std::string(id);
    return {};
  });
}

Result<std::vector<Node>> ParseSelectedNodes(LegacyApp& app) {
  // `selected` points into this local copy of the state, so it stays valid during the fetch even
  // if the saved entries change meanwhile.
  AppState state = app.LoadState();
  const Entry* selected = nullptr;
  if (state.Entries && !state.SelectedEntryID.empty()) {
    for (const auto& e : *state.Entries) {
      if (e.ID == state.SelectedEntryID) {
        selected = &e;
        break;
      }
    }
  }
  if (!selected) return fail(kNoSelectedEntry);
  return parseNodesForEntry(*selected, subscriptionClientOptions(app.settings()));
}

}  // namespace vlm
