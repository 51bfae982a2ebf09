// Billing, notifications and support of the account site: thin requests through the shared
// site client (`LegacyApp::webJSON`), each answered in its record and never raised. The
// ledgers also check that the site serves the ledger flavour this client shows.
#pragma once

#include <cstdint>
#include <string>

#include "legacy/legacy_app.hpp"

namespace vlm {

// Page below 1 → 1, rows per page below 1 → 20. With source "new-service" the answer must
// name that source: "当前服务暂不支持新服账单分页" otherwise.
WebLedgerData WebBillingRecords(LegacyApp& app, const std::string& root, int64_t page, int64_t perPage,
                                const std::string& source);
// The answer must carry `merged_history` true: "当前服务暂不支持充值账单分页" otherwise.
WebLedgerData WebRechargeHistory(LegacyApp& app, const std::string& root, int64_t page, int64_t perPage);

WebUserMessagesData WebUserMessages(LegacyApp& app, const std::string& root, int64_t since);
// Id 0 or below: "invalid id" without a request.
WebResult WebMarkMessageRead(LegacyApp& app, const std::string& root, int64_t id);
WebResult WebMarkMessagesRead(LegacyApp& app, const std::string& root);

WebSupportData WebSupportFaqs(LegacyApp& app, const std::string& root);
// Opens (or finds) the user's chat, then reads its messages.
WebSupportData WebSupportChat(LegacyApp& app, const std::string& root);
// Sends the trimmed text; on success the whole chat is read again.
WebSupportData WebSendSupportMessage(LegacyApp& app, const std::string& root, const std::string& text);

}  // namespace vlm
