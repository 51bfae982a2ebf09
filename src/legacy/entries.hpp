// Pasted entries: subscription addresses (an http or https URL serving a list of node links)
// and single node links ("vless://", "hysteria2://", "hy2://"), kept in `state.json`, and the
// node list of the selected entry. A node's id is stable while its link and its line position
// stay the same. Errors carry the exact texts "empty source", "no selected entry" and
// "no vless/hysteria2 nodes parsed"; a fetch's transport error passes through with its text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "legacy/state_change.hpp"
#include "net/http_client.hpp"
#include "util/json.hpp"

namespace vlm {

struct Node {
  std::string ID;    // 16 hex digits of the link's MD5, "-", the line index
  std::string Tag;   // display name from the link's fragment
  std::string Link;  // the trimmed link
  bool operator==(const Node&) const = default;
};
json toJsonValue(const Node& node);
json toJsonValue(const std::vector<Node>& nodes);

// Limits of the subscription fetch.
inline constexpr std::chrono::seconds kSubscriptionTimeout{20};
inline constexpr size_t kMaxSubscriptionBytes = 16u << 20;

bool isSingleNodeLink(std::string_view text);
// Standard Base64 (with padding, else without) after removing line breaks; empty on failure.
std::string decodeBase64Text(std::string_view text);
// The fragment decoded twice (as by URL parsing, then as a query component); "vless-node"
// when there is none or it is blank.
std::string parseVlessTag(std::string_view link);
std::string nodeID(std::string_view trimmedLink, size_t index);
// "YYYYMMDDhhmmss.nnnnnnnnn" in local time.
std::string entryID(std::chrono::system_clock::time_point when);

// The node links among `lines`; every line counts for the index, node or not.
Result<std::vector<Node>> nodesFromLines(const std::vector<std::string_view>& lines);
// A subscription's body: plain links when it mentions "vless://", otherwise Base64.
Result<std::vector<Node>> nodesFromSubscriptionBody(std::string_view body);

// Fetches a subscription with the given client options (see subscriptionClientOptions) or
// takes a node entry's own link.
Result<std::vector<Node>> parseNodesForEntry(const Entry& entry, const net::ClientOptions& options);
// 20 s for the whole request, redirects followed, no proxy, plus the settings' CA and mapping.
net::ClientOptions subscriptionClientOptions(const Settings& settings);

// Bound operations of LegacyApp.
StateChange SaveEntry(LegacyApp& app, std::string_view source, std::chrono::system_clock::time_point now);
StateChange DeleteEntry(LegacyApp& app, std::string_view id);
StateChange SelectEntry(LegacyApp& app, std::string_view id);
// Loads under `mu`, fetches without it.
Result<std::vector<Node>> ParseSelectedNodes(LegacyApp& app);

}  // namespace vlm
