// Result records of the account-site operations, as the page receives them. Every one starts
// with `success` and `message`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace vlm {

struct WebResult {
  bool success = false;
  std::string message;
  std::string content;  // left out when empty
};

struct WebLoginResult {
  bool success = false;
  std::string message;
  std::string token;
  json user;  // an object or null
};

struct WebClientConfigData {
  bool success = false;
  std::string message;
  std::string path;
  std::vector<std::string> domains;
};

struct WebBalanceData {
  bool success = false;
  std::string message;
  json balance;  // an object or null
};

// Both ledgers: the charge rows and the recharge history.
struct WebLedgerData {
  bool success = false;
  std::string message;
  std::vector<json> records;  // objects
  int64_t total = 0, page = 0, per_page = 0;
};

struct WebNoticeData {
  bool success = false;
  std::string message;
  std::string content;
};

struct UserMessage {
  int64_t id = 0;
  std::string type, title, message, level, created_at;
};

struct WebUserMessagesData {
  bool success = false;
  std::string message;
  int64_t latest_id = 0, unread = 0;
  std::vector<UserMessage> items;
};

// FAQ records, or the support chat and its messages; empty parts are left out of the JSON.
struct WebSupportData {
  bool success = false;
  std::string message;
  std::vector<json> records;
  json chat = json::object();
  std::vector<json> messages;
};

// Shared lines: the three lists are always present in the JSON, null when empty.
struct WebSharedData {
  bool success = false;
  std::string message;
  std::vector<json> servers, my_lines, my_mtproto_lines;
};

struct WebReplaceOption {
  int64_t id = 0;
  std::string name, region;
};
struct WebReplaceOptions {
  bool success = false;
  std::string message;
  bool can_replace = false;
  std::string reason;
  std::vector<WebReplaceOption> servers;
};

struct WebSniOption {
  std::string sni;
  int64_t port = 0;
  bool current = false;
};
struct WebSniOptions {
  bool success = false;
  std::string message;
  bool changeable = false;
  std::vector<WebSniOption> options;
};

struct WebHysteria2Backup {
  bool success = false;
  std::string message;
  bool available = false;
  std::string link;
};

json toJsonValue(const WebResult& r);
json toJsonValue(const WebLoginResult& r);
json toJsonValue(const WebClientConfigData& r);
json toJsonValue(const WebBalanceData& r);
json toJsonValue(const WebLedgerData& r);
json toJsonValue(const WebNoticeData& r);
json toJsonValue(const WebUserMessagesData& r);
json toJsonValue(const WebSupportData& r);
json toJsonValue(const WebSharedData& r);
json toJsonValue(const WebReplaceOptions& r);
json toJsonValue(const WebSniOptions& r);
json toJsonValue(const WebHysteria2Backup& r);

}  // namespace vlm
