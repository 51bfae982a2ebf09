/*
 * Answers the account screens' HTTP requests from fixed tables and a little in-memory state. Each
 * handler takes the lock, matches the path or resource, fills the response and returns true; it
 * returns false with the response untouched when the name is not its own, so the caller can try
 * elsewhere. Ledger rows are built afresh for each request and cut by one paging helper, while
 * chats and notifications are kept per user and created on first use. Admin calls change the
 * flags, the notice and the notifications that later answers read, and a reset puts all of that
 * back to its starting values.
 */
#include "sandbox/account_site.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

namespace vlm::sandbox {
namespace {

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// A missing, non-numeric or out-of-range value gives the fallback. std::stoll stops at the first
// non-digit, so "12abc" reads as 12. Zero and negative numbers pass through, and page() replaces
// them.
int64_t param(const httplib::Request& req, const char* name, int64_t otherwise) {
  if (!req.has_param(name)) return otherwise;
  try {
    return std::stoll(req.get_param_value(name));
  } catch (...) {
    return otherwise;
  }
}

// Reads the input once, so the ampersand of an inserted entity is never escaped again: "a<b&"
// becomes "a&lt;b&amp;". Multi-byte UTF-8 passes unchanged, as none of its bytes equals an ASCII
// character.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// 41 charges, newest first, of every kind the page names and one it does not.
std::vector<json> charges() {
  static const char* kinds[] = {"test_credit", "reserve", "flex", "flex_prepaid_hold", "flex_prepaid", "traffic", "refund", "bonus_adjust"};
  // Creation times count back from the moment of the request, one hour a row, so they move between
  // calls while ids (1000 down to 960) and amounts stay the same.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<json> rows;
  for (int i = 0; i < 41; ++i) {
    // The modulus must equal the number of kinds. 41 rows make five full rounds of eight and one
    // more, so row 40 is "test_credit" again.
    rows.push_back(json{{"id", 1000 - i}, {"kind", kinds[i % 8]}, {"created", now - int64_t(i) * 3600}, {"amount", 125000 + i * 1000}});
  }
  return rows;
}

// The rows differ in shape: the transaction is under tx_hash or txid, the order under order_no,
// order_id or id, and the last row has text as its amount and no date. A reader of this ledger has
// to cope with all three.
std::vector<json> recharges() {
  return {json{{"asset", "USDT"}, {"status", "paid"}, {"created_at", "2026-12-01 10:00:00"}, {"tx_hash", "0xabc123"},
               {"address", "TQ7sandboxAddress"}, {"order_no", "R-1001"}, {"usd_amount", 12}},
          json{{"type", "card"}, {"status", "pending"}, {"created_at", "2026-12-02 11:30:00"}, {"txid", "tx-2"}, {"order_id", "R-1002"},
               {"usd_amount", 0.5}},
          json{{"status", "waiting"}, {"id", "R-1003"}, {"amount", "pending"}}};
}

// One page as a provider pages: at most 100 rows a page; a page past the end is empty.
json page(const std::vector<json>& all, int64_t pageNo, int64_t perPage) {
  constexpr int64_t kMaxPerPage = 100;
  if (pageNo < 1) pageNo = 1;
  // A size below 1 becomes the default of 20, not 1. This also keeps the divisor of the page count
  // below from being zero.
  if (perPage < 1) perPage = 20;
  perPage = std::min(perPage, kMaxPerPage);
  const auto total = static_cast<int64_t>(all.size());
  json rows = json::array();
  // Whole pages before this one, counted without overflow: (pageNo - 1) * perPage >= total?
  if (pageNo - 1 < (total + perPage - 1) / perPage) {
    // With 41 rows at 20 a page there are (41 + 19) / 20 = 3 pages. Page 3 runs from 40 to min(41,
    // 60) and gives one row; page 4 fails the test above and stays empty.
    for (int64_t i = (pageNo - 1) * perPage; i < std::min(total, (pageNo - 1) * perPage + perPage); ++i) rows.push_back(all[i]);
  }
  // The page and size reported are the ones used after clamping, which may differ from those asked
  // for.
  return json{{"success", true}, {"records", rows}, {"total", all.size()}, {"page", pageNo}, {"per_page", perPage}};
}

json sharedServers() {
  return json{{"success", true},
              {"ip_price_per_hour", 0.02},
              {"traffic_price_per_gb", 0.1},
              {"servers", {{{"id", 1}, {"name", "东京共享 1"}, {"region", "JP"}, {"public_ip", "127.0.0.1"}, {"latency_ms", 35}},
                           {{"id", 2}, {"name", "香港共享 2"}, {"region", "HK"}, {"probe_host", "127.0.0.1"}, {"default_ip_price_per_hour", 0.05}}}},
              {"my_lines", {{{"id", 7}, {"name", "我的线路"}, {"server_id", 1}}}},
              {"my_mtproto_lines", json::array()}};
}

}  // namespace

// The caller must hold mu_. The first access for a user, reading or writing, seeds notes 1 and 2.
// The reference stays valid while other users are added to the map, but not past a reset.
std::vector<AccountSite::Notification>& AccountSite::notesOf(const std::string& user) {
  auto [it, fresh] = notes_.try_emplace(user);
  if (fresh) {
    it->second.push_back({json{{"id", 1}, {"type", "system"}, {"title", "欢迎使用"}, {"message", "沙盒服务已就绪"}, {"level", "info"}}});
    it->second.push_back({json{{"id", 2}, {"type", "billing"}, {"title", "余额提醒"}, {"message", "余额充足"}, {"level", "info"}}});
  }
  return it->second;
}

json AccountSite::antibotConfig() {
  std::lock_guard lock(mu_);
  // Turnstile mode also reports "image" as the captcha mode; only "smart" changes that second
  // field.
  return json{{"success", true}, {"turnstile_enabled", antibot_ == "turnstile"}, {"captcha_mode", antibot_ == "smart" ? "smart" : "image"}};
}

void AccountSite::reset() {
  std::lock_guard lock(mu_);
  chats_.clear();
  notes_.clear();
  // Must go back together with notes_: the seeds take ids 1 and 2, so pushed notes start at 3.
  nextNoteID_ = 3;
  mergedHistory_ = true;
  antibot_ = "image";
  notice_ = "沙盒公告：服务运行正常\r\n欢迎使用 Velmora";
}

bool AccountSite::site(const std::string& path, const std::string& user, const httplib::Request& req, httplib::Response& res) {
  // Held until the answer is complete. The mutex is not recursive, so nothing called from here may
  // lock it again, which rules out antibotConfig() and reset().
  std::lock_guard lock(mu_);
  if (path == "/api/billing/records") {
    json answer = page(charges(), param(req, "page", 1), param(req, "per_page", 20));
    answer["source"] = "new-service";
    sendJson(res, 200, answer);
    return true;
  }
  if (path == "/api/recharge/history") {
    json answer = page(recharges(), param(req, "page", 1), param(req, "per_page", 20));
    // With the flag off the key is absent, not false.
    if (mergedHistory_) answer["merged_history"] = true;
    sendJson(res, 200, answer);
    return true;
  }
  if (path == "/api/support/faqs") {
    sendJson(res, 200, {{"success", true},
                        {"records", {{{"id", 1}, {"question", "如何充值？"}, {"answer", "在账单页点击“充值”，按页面提示付款。"}},
                                     {{"id", 2}, {"question", "连接失败怎么办？"}, {"answer", "先点“诊断”，再按提示更换线路。"}},
                                     {{"id", 3}, {"question", "如何联系人工客服？"}, {"answer", "在此页面发送消息即可。"}}}}});
    return true;
  }
  // The id is derived from the user name, in the range 100 to 999, so opening the chat and reading
  // its messages report the same one without storing it.
  auto chat = [&] { return json{{"id", 100 + static_cast<int64_t>(std::hash<std::string>{}(user) % 900)}, {"status", "open"}}; };
  if (path == "/api/support/chat" && req.method == "POST") {
    // Opening a chat again keeps the messages already there.
    chats_.try_emplace(user);
    sendJson(res, 200, {{"success", true}, {"chat", chat()}});
    return true;
  }
  if (path == "/api/support/chat/messages") {
    // Creates an empty list for a new user, so messages can be read or sent without opening the
    // chat first.
    auto& messages = chats_[user];
    if (req.method == "POST") {
      auto body = parseJson(req.body).value_or(json::object());
      std::string content = body.is_object() ? body.value("content", "") : "";
      if (content.empty()) {
        sendJson(res, 200, {{"success", false}, {"message", "消息不能为空"}});
        return true;
      }
      // Messages are added in pairs, so ids have no gaps: the first exchange takes 1 and 2, and
      // with two stored the next takes 3 and 4.
      int64_t id = static_cast<int64_t>(messages.size()) + 1;
      messages.push_back(json{{"id", id}, {"sender_type", "user"}, {"content", content}});
      messages.push_back(json{{"id", id + 1}, {"sender_type", "agent"}, {"content", "客服已收到：" + content}});
      sendJson(res, 200, {{"success", true}});
      return true;
    }
    sendJson(res, 200, {{"success", true}, {"chat", chat()}, {"messages", messages}});
    return true;
  }
  if (path == "/api/shared-servers") {
    sendJson(res, 200, sharedServers());
    return true;
  }
  const std::string lines = "/api/shared-servers/lines/";
  if (path.starts_with(lines)) {
    std::string rest = path.substr(lines.size());
    // For "7/sub-url/abc" the id is "7" and the rest "sub-url/abc", whose part after the eighth
    // character is "abc". Without a slash the whole is the id and the rest is empty, which ends in
    // the 404. The id is not looked up, so any line gets the same answers.
    std::string id = rest.substr(0, rest.find('/'));
    std::string what = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
    if (what == "replace-options") {
      sendJson(res, 200, {{"success", true}, {"can_replace", true}, {"reason", ""}, {"servers", {{{"id", 2}, {"name", "香港共享 2"}, {"region", "HK"}}}}});
    } else if (what.starts_with("sub-url/")) {
      sendJson(res, 200, {{"success", true}, {"url", "https://api.velmora.test/sub/" + id + "/" + what.substr(8)}});
    } else if (what == "sni-options") {
      sendJson(res, 200, {{"success", true}, {"changeable", true}, {"options", {{{"sni", "www.velmora.test"}, {"port", 443}, {"current", true}}}}});
    } else if (what == "hysteria2-backup") {
      sendJson(res, 200, {{"success", true}, {"available", false}, {"link", ""}});
    } else {
      sendJson(res, 404, {{"success", false}, {"message", "未找到"}});
    }
    return true;
  }
  return false;
}

bool AccountSite::open(const std::string& host, const std::string& path, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  if (path == "/api/client-notice") {
    // A removed notice is sent as null, with the key still present.
    sendJson(res, 200, {{"success", true}, {"notice", notice_ ? json(*notice_) : json(nullptr)}});
    return true;
  }
  if (path == "/velmora/client/raw/master/notice.txt") {
    // The raw-file host is down, as it is in some networks; the main host has the file.
    if (host == "raw.velmora.test") {
      res.status = 503;
      return true;
    }
    if (host == "code.velmora.test") {
      res.set_content("沙盒纯文本公告\r\n第二行", "text/plain; charset=utf-8");
      return true;
    }
  }
  if (path == "/recharge") {
    std::string user = req.has_param("user") ? req.get_param_value("user") : "";
    res.set_content(fmt::format("<!doctype html><meta charset=utf-8><title>充值</title><h1>Velmora 充值</h1><p>充值账号：{}</p>",
                                htmlEscape(user)),
                    "text/html; charset=utf-8");
    return true;
  }
  return false;
}

bool AccountSite::service(const std::string& resource, const std::string& user, const json& body, httplib::Response& res) {
  std::lock_guard lock(mu_);
  if (resource == "notifications/latest") {
    int64_t since = body.contains("since") && body["since"].is_number() ? body["since"].get<int64_t>() : 0;
    int64_t limit = body.contains("limit") && body["limit"].is_number() ? body["limit"].get<int64_t>() : 20;
    json fresh = json::array();
    int64_t latest = 0;
    for (const auto& n : notesOf(user)) {
      int64_t id = n.item["id"].get<int64_t>();
      // Taken before the filter, so it covers notes that are skipped too. With notes 1 to 3, since
      // 0 and limit 1, the answer holds note 1 and latest_id 3. Notes are stored oldest first, so
      // the limit keeps the oldest unseen ones.
      latest = std::max(latest, id);
      if (id <= since || static_cast<int64_t>(fresh.size()) >= limit) continue;
      // Works on a copy, so the read state and date never enter the stored note.
      json item = n.item;
      item["is_read"] = n.read;
      item["created_at"] = "2026-12-16 09:00:00";
      fresh.push_back(item);
    }
    sendJson(res, 200, {{"success", true}, {"latest_id", latest}, {"items", fresh}});
    return true;
  }
  if (resource == "notifications/read") {
    // A missing id becomes 0, which matches no note as ids start at 1; the answer is the same
    // empty object either way.
    int64_t id = body.contains("id") && body["id"].is_number() ? body["id"].get<int64_t>() : 0;
    for (auto& n : notesOf(user)) {
      if (n.item["id"].get<int64_t>() == id) n.read = true;
    }
    sendJson(res, 200, json::object());
    return true;
  }
  return false;
}

// The body should be a JSON object, since value() throws on any other type.
bool AccountSite::admin(const std::string& path, const json& body, httplib::Response& res) {
  std::lock_guard lock(mu_);
  if (path == "/__sandbox/notify") {
    // A notification for one user (the demo user unless named).
    json item{{"id", nextNoteID_++},
              {"type", body.value("type", "system")},
              {"title", body.value("title", "通知")},
              {"message", body.value("message", "")},
              {"level", body.value("level", "info")}};
    // A user not seen before gets the two seed notes first, then this one. The id counter is
    // shared by all users, so one user's ids rise but may have gaps.
    notesOf(body.value("email", "demo@example.com")).push_back({item});
    sendJson(res, 200, {{"ok", true}, {"item", item}});
    return true;
  }
  if (path == "/__sandbox/ledger") {
    mergedHistory_ = body.value("merged", true);
    sendJson(res, 200, {{"ok", true}});
    return true;
  }
  if (path == "/__sandbox/antibot") {
    std::string mode = body.value("mode", "image");
    // Checked before the assignment, so an unknown mode leaves the current one in force.
    if (mode != "image" && mode != "smart" && mode != "turnstile") {
      sendJson(res, 400, {{"ok", false}, {"error", "mode: image, smart or turnstile"}});
      return true;
    }
    antibot_ = mode;
    sendJson(res, 200, {{"ok", true}});
    return true;
  }
  if (path == "/__sandbox/notice") {
    // A call without a text string removes the notice instead of leaving it as it was.
    if (body.contains("text") && body["text"].is_string()) notice_ = body["text"].get<std::string>();
    else notice_.reset();
    sendJson(res, 200, {{"ok", true}});
    return true;
  }
  return false;
}

}  // namespace vlm::sandbox
