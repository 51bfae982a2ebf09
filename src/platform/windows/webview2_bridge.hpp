// What passes between the WebView2 view and the program, apart from the view itself, so it can
// be tested without a runtime: the page's origin and its assets, the script that lets the page
// use its window transport over WebView2's message channel, and the messages sent to it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/window.hpp"

namespace vlm::platform::win {

// The page's origin. ".invalid" never resolves, so nothing of the page leaves the program even
// if a request escaped the view's filter.
inline constexpr char kPageOrigin[] = "https://velmora.invalid";

// Whether `uri` is a document of our own page: exactly kPageOrigin, then a path. Anything else
// the view may come to show (a dropped file, a followed link, a redirect) is a stranger to the
// bridge: its web messages are dropped unanswered.
bool isOwnPage(std::string_view uri);

// What the view does when asked to show `uri`, in its own frame or (`newWindow`) in a window
// of its own: only our own page is shown in the view; a web address asked for in a new window
// opens in the user's browser; everything else is cancelled.
enum class NavigationAction { show, cancel, openInBrowser };
NavigationAction navigationAction(std::string_view uri, bool newWindow);

// Installed before any page script: gives the page the "velmora" message handler its window
// transport looks for, carried by chrome.webview, and hands replies and events that arrive as
// web messages ({"reply": ...} or {"event": name, "data": ...}) to the transport's globals.
const std::string& bridgeShimScript();

// The web message carrying one call's reply (a JSON text with its "id").
std::string replyMessage(const std::string& replyJson);
// The web message carrying one named event.
std::string eventMessage(const std::string& name, const nlohmann::json& data);

struct AssetResponse {
  int status = 404;
  std::string reason = "Not Found";
  std::string headers;    // "Name: value" lines joined by CR LF
  std::string_view body;  // the embedded bytes (empty for 404)
};
// The answer to one request of the view: an embedded file under kPageOrigin ("/" is
// "/index.html"; query and fragment ignored), or 404 for anything else.
AssetResponse assetResponse(std::string_view uri, const std::function<std::optional<Asset>(std::string_view)>& find);

}  // namespace vlm::platform::win
