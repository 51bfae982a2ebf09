/*
 * Writes the result records as the JSON objects the page reads. Each overload works from its
 * record alone and puts success and message beside that record's own members. How emptiness is
 * shown differs: some records give null for an empty list, others leave the key out, so a change
 * here alters what the page has to expect.
 */
#include "legacy/web_records.hpp"

namespace vlm {

json toJsonValue(const WebResult& r) {
  json j{{"success", r.success}, {"message", r.message}};
  if (!r.content.empty()) j["content"] = r.content;
  return j;
}

json toJsonValue(const WebLoginResult& r) {
  return json{{"success", r.success}, {"message", r.message}, {"token", r.token}, {"user", r.user}};
}

// An empty list is sent as null, not as []. Both branches are wrapped in json so that the
// conditional has one type.
json toJsonValue(const WebClientConfigData& r) {
  return json{{"success", r.success},
              {"message", r.message},
              {"path", r.path},
              {"domains", r.domains.empty() ? json(nullptr) : json(r.domains)}};
}

json toJsonValue(const WebBalanceData& r) {
  return json{{"success", r.success}, {"message", r.message}, {"balance", r.balance}};
}

namespace {

// The parentheses matter: json{items} could pick the initializer-list constructor and wrap the
// list in another array.
json listOrNull(const std::vector<json>& items) { return items.empty() ? json(nullptr) : json(items); }

}  // namespace

// The paging numbers are present on failure too, as the zeros the record starts with.
json toJsonValue(const WebLedgerData& r) {
  return json{{"success", r.success}, {"message", r.message}, {"records", listOrNull(r.records)},
              {"total", r.total},     {"page", r.page},       {"per_page", r.per_page}};
}

// Unlike in WebResult, content is present here even when empty.
json toJsonValue(const WebNoticeData& r) {
  return json{{"success", r.success}, {"message", r.message}, {"content", r.content}};
}

json toJsonValue(const WebUserMessagesData& r) {
  json items = json::array();
  for (const auto& m : r.items) {
    items.push_back(json{{"id", m.id}, {"type", m.type}, {"title", m.title}, {"message", m.message}, {"level", m.level},
                         {"created_at", m.created_at}});
  }
  // The array built above is used only when it has entries; otherwise the page gets null.
  return json{{"success", r.success},     {"message", r.message}, {"latest_id", r.latest_id},
              {"unread", r.unread},       {"items", r.items.empty() ? json(nullptr) : items}};
}

// A chat that was read but has no messages yet carries no "messages" key, so a missing key means
// empty here, not failed.
json toJsonValue(const WebSupportData& r) {
  json j{{"success", r.success}, {"message", r.message}};
  if (!r.records.empty()) j["records"] = r.records;
  // The record starts with an empty object as its chat, so emptiness has to be tested as well as
  // the type.
  if (r.chat.is_object() && !r.chat.empty()) j["chat"] = r.chat;
  if (!r.messages.empty()) j["messages"] = r.messages;
  return j;
}

json toJsonValue(const WebSharedData& r) {
  return json{{"success", r.success},
              {"message", r.message},
              {"servers", listOrNull(r.servers)},
              {"my_lines", listOrNull(r.my_lines)},
              {"my_mtproto_lines", listOrNull(r.my_mtproto_lines)}};
}

// can_replace, reason and servers are written whatever success says, because WebGetReplaceOptions
// fills them from refusals as well.
json toJsonValue(const WebReplaceOptions& r) {
  json servers = json::array();
  for (const auto& s : r.servers) servers.push_back(json{{"id", s.id}, {"name", s.name}, {"region", s.region}});
  return json{{"success", r.success},
              {"message", r.message},
              {"can_replace", r.can_replace},
              {"reason", r.reason},
              {"servers", r.servers.empty() ? json(nullptr) : servers}};
}

json toJsonValue(const WebSniOptions& r) {
  json options = json::array();
  for (const auto& o : r.options) options.push_back(json{{"sni", o.sni}, {"port", o.port}, {"current", o.current}});
  return json{{"success", r.success},
              {"message", r.message},
              {"changeable", r.changeable},
              {"options", r.options.empty() ? json(nullptr) : options}};
}

// The link key stays even when available is false, then with whatever text the record holds.
json toJsonValue(const WebHysteria2Backup& r) {
  return json{{"success", r.success}, {"message", r.message}, {"available", r.available}, {"link", r.link}};
}

}  // namespace vlm
