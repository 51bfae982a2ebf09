// The two notice fetchers of the account site, each with its own client. The toolbar notice
// asks the current service root, the root given and the account site's own root in turn (a
// proxy-free client that refuses redirects, 4 s); a plain-text notice is read from any address
// over TLS 1.2 or later (12 s), a code-site raw file also from the site's main host. Bodies are
// read up to 64 KiB; failures are answered in the record.
#pragma once

#include <string>

#include "app/app.hpp"

namespace vlm {

// Line breaks become two blanks. None answered: "公告暂不可用".
WebNoticeData WebBackendNotice(App& app, const std::string& root);
WebNoticeData WebNotice(const Settings& settings, const std::string& url);

}  // namespace vlm
