/*
 * Turns billing, notification and support requests into the records the page shows. Each operation
 * builds its path, sends it through app.webJSON and lets web::envelope read success and message;
 * further members are read only after success, so a failure carries little more than its message.
 * Both ledgers share the page defaults and a last check that the site serves the expected kind of
 * ledger. Sending a support message ends by reading the whole chat again.
 */
#include "legacy/web_billing.hpp"

#include <fmt/format.h>

#include "legacy/web_pattern.hpp"
#include "net/url.hpp"
#include "util/text.hpp"

namespace vlm {
namespace {

// Common end of both ledgers. The envelope is checked before flavourOk, so the site's own error or
// a transport error wins over flavourMessage. Page and per_page are those the site reports, not
// those asked for, and read as 0 when missing.
WebLedgerData ledger(const Result<WebAnswer>& answer, const char* flavourMessage, bool flavourOk) {
  auto r = web::envelope<WebLedgerData>(answer);
  if (!r.success) return r;
  if (!flavourOk) return WebLedgerData{false, flavourMessage};
  const json& o = answer->object;
  r.records = web::objects(o, "records");
  r.total = web::integer(o, "total");
  r.page = web::integer(o, "page");
  r.per_page = web::integer(o, "per_page");
  return r;
}

// Changes the caller's variables in place: page -3 with 0 rows becomes page 1 with 20 rows. There
// is no upper limit here.
void pageDefaults(int64_t& page, int64_t& perPage) {
  if (page < 1) page = 1;
  if (perPage < 1) perPage = 20;
}

}  // namespace

WebLedgerData WebBillingRecords(LegacyApp& app, const std::string& root, int64_t page, int64_t perPage,
                                const std::string& source) {
  pageDefaults(page, perPage);
  auto answer = app.webJSON(root, "GET",
                            fmt::format("/api/billing/records?page={}&per_page={}&source={}", page, perPage, net::encodeQueryComponent(source)),
                            std::nullopt);
  // Other sources are accepted without a check. Testing answer first is needed, because a failed
  // request has no object to read.
  const bool flavourOk = source != "new-service" || (answer && web::textOf(answer->object, "source") == "new-service");
  return ledger(answer, "当前服务暂不支持新服账单分页", flavourOk);
}

WebLedgerData WebRechargeHistory(LegacyApp& app, const std::string& root, int64_t page, int64_t perPage) {
  pageDefaults(page, perPage);
  auto answer = app.webJSON(root, "GET", fmt::format("/api/recharge/history?page={}&per_page={}&merged=1", page, perPage),
                            std::nullopt);
  // The request asks for merged=1, and the flag shows that the site honoured it. A site that does
  // not know the parameter sends no flag, which reads as false.
  return ledger(answer, "当前服务暂不支持充值账单分页", answer && web::flag(answer->object, "merged_history"));
}

WebUserMessagesData WebUserMessages(LegacyApp& app, const std::string& root, int64_t since) {
  if (since < 0) since = 0;
  auto answer = app.webJSON(root, "GET", fmt::format("/api/notifications/latest?since={}&limit=10", since), std::nullopt);
  auto r = web::envelope<WebUserMessagesData>(answer);
  if (!r.success) return r;
  const json& o = answer->object;
  r.latest_id = web::integer(o, "latest_id");
  r.unread = web::integer(o, "unread");
  // Entries that are not objects are skipped, and a member of the wrong type reads as 0 or empty
  // text, so one odd entry does not spoil the rest.
  for (const json& item : web::objects(o, "items")) {
    UserMessage m;
    m.id = web::integer(item, "id");
    m.type = web::textOf(item, "type");
    m.title = web::textOf(item, "title");
    m.message = web::textOf(item, "message");
    m.created_at = web::textOf(item, "created_at");
    m.level = web::textOf(item, "level");
    if (m.level.empty()) m.level = "info";
    r.items.push_back(std::move(m));
  }
  return r;
}

WebResult WebMarkMessageRead(LegacyApp& app, const std::string& root, int64_t id) {
  // WebUserMessages gives id 0 to an entry without a usable id; this guard keeps such an entry
  // from being posted as a real one.
  if (id <= 0) return WebResult{false, "invalid id"};
  return web::envelope<WebResult>(app.webJSON(root, "POST", fmt::format("/api/notifications/{}/read", id), std::nullopt));
}

WebResult WebMarkMessagesRead(LegacyApp& app, const std::string& root) {
  return web::envelope<WebResult>(app.webJSON(root, "POST", "/api/notifications/read-all", std::nullopt));
}

WebSupportData WebSupportFaqs(LegacyApp& app, const std::string& root) {
  auto answer = app.webJSON(root, "GET", "/api/support/faqs", std::nullopt);
  auto r = web::envelope<WebSupportData>(answer);
  if (r.success) r.records = web::objects(answer->object, "records");
  return r;
}

WebSupportData WebSupportChat(LegacyApp& app, const std::string& root) {
  // The empty object still sends a body, "{}" with a JSON content type, whereas std::nullopt would
  // send neither. The chat must be open before its messages are read.
  auto opened = web::envelope<WebSupportData>(app.webJSON(root, "POST", "/api/support/chat", json::object()));
  if (!opened.success) return WebSupportData{false, opened.message};
  auto answer = app.webJSON(root, "GET", "/api/support/chat/messages", std::nullopt);
  auto r = web::envelope<WebSupportData>(answer);
  if (!r.success) return WebSupportData{false, r.message};
  // Without a chat object r.chat stays the empty default, which toJsonValue then leaves out.
  if (auto it = answer->object.find("chat"); it != answer->object.end() && it->is_object()) r.chat = *it;
  r.messages = web::objects(answer->object, "messages");
  return r;
}

WebSupportData WebSendSupportMessage(LegacyApp& app, const std::string& root, const std::string& text) {
  auto sent = web::envelope<WebSupportData>(
      app.webJSON(root, "POST", "/api/support/chat/messages", json{{"content", std::string(text::trimSpace(text))}}));
  if (!sent.success) return WebSupportData{false, sent.message};
  // From here the result is that of the re-reading: success false can mean that the text was
  // accepted but the chat could not be read afterwards.
  return WebSupportChat(app, root);
}

}  // namespace vlm
