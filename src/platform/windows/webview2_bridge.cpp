/*
 * Holds the window's decisions and message formats apart from any COM call, working on plain
 * strings. Addresses pass through isOwnPage, which decides both what may be shown and what is
 * served from the asset lookup. Messages to the page are JSON objects with either a "reply" or an
 * "event" key, and the injected script tells them apart by that key.
 */
#include "platform/windows/webview2_bridge.hpp"

namespace vlm::platform::win {

bool isOwnPage(std::string_view uri) {
  const std::string_view origin = kPageOrigin;
  return uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/';
}

NavigationAction navigationAction(std::string_view uri, bool newWindow) {
  if (!newWindow) return isOwnPage(uri) ? NavigationAction::show : NavigationAction::cancel;
  // Only outside web addresses reach the browser; own pages and other schemes open nothing.
  if (!isOwnPage(uri) && (uri.starts_with("https://") || uri.starts_with("http://"))) return NavigationAction::openInBrowser;
  return NavigationAction::cancel;
}

const std::string& bridgeShimScript() {
  static const std::string script = R"JS((() => {
  const view = window.chrome && window.chrome.webview;
  if (!view || (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora)) return;
  const handler = { postMessage: (m) => view.postMessage(typeof m === "string" ? m : JSON.stringify(m)) };
  window.webkit = { messageHandlers: { velmora: handler } };
  view.addEventListener("message", (e) => {
    const m = e.data;
    if (!m || typeof m !== "object") return;
    if ("reply" in m) {
      if (typeof window.__velmoraReply === "function") window.__velmoraReply(m.reply);
    } else if (typeof m.event === "string" && typeof window.__velmoraEvent === "function") {
      window.__velmoraEvent(m.event, m.data);
    }
  });
})();)JS";
  return script;
}

std::string replyMessage(const std::string& replyJson) {
  // With exceptions off, bad JSON yields a discarded value, replaced by an error reply so the page
  // still gets an answer.
  auto reply = nlohmann::json::parse(replyJson, nullptr, false);
  if (reply.is_discarded()) reply = nlohmann::json{{"ok", false}, {"error", "窗口收到无效的回复"}};
  return nlohmann::json{{"reply", reply}}.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string eventMessage(const std::string& name, const nlohmann::json& data) {
  return nlohmann::json{{"event", name}, {"data", data}}.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

AssetResponse assetResponse(std::string_view uri, const std::function<std::optional<Asset>(std::string_view)>& find) {
  AssetResponse out;
  if (!isOwnPage(uri)) return out;
  std::string_view path = uri.substr(std::string_view(kPageOrigin).size());
  // Query and fragment go first, so "/?v=1" becomes "/" and then "/index.html".
  path = path.substr(0, path.find_first_of("?#"));
  std::string p(path == "/" ? std::string_view("/index.html") : path);
  auto asset = find ? find(p) : std::nullopt;
  if (!asset) return out;
  out.status = 200;
  out.reason = "OK";
  out.headers = "Content-Type: " + std::string(asset->mimeType) +
                "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: " + kPageContentPolicy;
  out.body = asset->body;
  return out;
}

}  // namespace vlm::platform::win
