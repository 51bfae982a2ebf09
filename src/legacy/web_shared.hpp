// Shared lines of the account site: five queries through the shared site client and five
// retired operations that answer failure without a request. The overview fills what the site
// left out: each server's default prices from the list's own, and its latency measured by a
// TCP connect to port 8881 of its probe address (one server after another, 4 s each).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "legacy/legacy_app.hpp"

namespace vlm {

// Host → connect time in ms, or -1. The real one dials host:8881 with a 4 s limit.
using SharedLatencyProbe = std::function<int64_t(const std::string& host)>;
int64_t sharedServerLatency(const std::string& host);

WebSharedData WebSharedOverview(LegacyApp& app, const std::string& root, const SharedLatencyProbe& probe = sharedServerLatency);
WebReplaceOptions WebGetReplaceOptions(LegacyApp& app, const std::string& root, int64_t lineID);
// An empty format asks for "v2rayn"; `content` is the answer's `url`.
WebResult WebLineSubURL(LegacyApp& app, const std::string& root, int64_t lineID, const std::string& format);
WebSniOptions WebGetSniOptions(LegacyApp& app, const std::string& root, int64_t lineID);
WebHysteria2Backup WebGetHysteria2Backup(LegacyApp& app, const std::string& root, int64_t lineID);

// Retired: {success false, empty message}, no request.
WebResult retiredLineOperation();

}  // namespace vlm
