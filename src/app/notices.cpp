/*
 * Fetches short notice texts over HTTP and turns their line breaks into blanks for display. Both
 * fetchers build an ordered candidate list, ask each address in turn and return the first usable
 * answer. The toolbar variant requires JSON with a true success flag and gives one fixed failure
 * text, while the plain-text variant keeps the latest failure reason for its caller. Nothing is
 * cached between calls.
 */
#include "app/notices.hpp"

#include <fmt/format.h>

#include "app/service_root.hpp"
#include "util/text.hpp"

namespace vlm {
namespace {

constexpr size_t kNoticeMax = 65536;

// Continues after the inserted text, so a replacement that contains `from` is not scanned again.
// `from` must not be empty: it would match at every position and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

WebNoticeData WebBackendNotice(App& app, const std::string& root) {
  std::vector<std::string> candidates;
  for (const std::string& text : {app.GetAPIRoot(), root, app.settings().serviceRoot}) {
    std::string valid = validAPIRoot(text);
    if (valid.empty() || std::find(candidates.begin(), candidates.end(), valid) != candidates.end()) continue;
    candidates.push_back(std::move(valid));
  }
  auto client = newDiscoveryClient(std::chrono::seconds(4), app.settings());
  const std::string agent = "Mozilla/5.0 Velmora/" + app.legacy().AppVersion();
  for (const auto& candidate : candidates) {
    auto r = client->send({.url = candidate + "/api/client-notice", .headers = {{"User-Agent", agent}}, .maxBody = kNoticeMax});
    if (!r || r->status != 200 || r->truncated) continue;
    auto doc = parseJson(r->body);
    if (!doc || !doc->is_object()) continue;
    auto success = doc->find("success");
    auto notice = doc->find("notice");
    if (success == doc->end() || !success->is_boolean() || !success->get<bool>()) continue;
    if (notice == doc->end() || !notice->is_string()) continue;
    // The pair "\r\n" must go first: "a\r\nb" then gets two blanks, whereas replacing "\r" and
    // "\n" separately would give four.
    std::string text = replaceAll(replaceAll(replaceAll(notice->get<std::string>(), "\r\n", "  "), "\r", "  "), "\n", "  ");
    return WebNoticeData{true, "", std::string(text::trimSpace(text))};
  }
  return WebNoticeData{false, "公告暂不可用", ""};
}

WebNoticeData WebNotice(const Settings& settings, const std::string& urlText) {
  const std::string url(text::trimSpace(urlText));
  if (url.empty()) return WebNoticeData{false, "notice url is empty", ""};
  std::vector<std::string> candidates = {url};
  const std::string raw = "https://" + settings.codeRawHost + "/";
  if (!settings.codeRawHost.empty()) {
    if (url.starts_with(raw)) {
      std::string main = "https://" + settings.updateCodeHost + "/" + url.substr(raw.size());
      candidates.push_back(std::move(main));
    }
  }
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(12);
  o.tls12 = true;
  o.redirects = net::RedirectMode::Follow;
  o.extraCAFile = settings.extraCAFile;
  o.connectTo = settings.connectTo;
  net::HttpClient client(std::move(o));
  std::string last;
  for (const auto& candidate : candidates) {
    auto r = client.send({.url = candidate,
                          .headers = {{"User-Agent", "Velmora-Desktop/1.0"}, {"Accept", "text/plain,text/*,*/*"}},
                          .maxBody = kNoticeMax});
    if (!r) {
      last = r.error().text;
      continue;
    }
    if (r->status < 200 || r->status > 299) {
      last = candidate + " HTTP " + std::to_string(r->status);
      continue;
    }
    std::string text = replaceAll(replaceAll(std::string(text::trimSpace(r->body)), "\r\n", "  "), "\n", "  ");
    if (text.empty()) {
      last = "notice content is empty";
      continue;
    }
    return WebNoticeData{true, "ok", std::move(text)};
  }
  return WebNoticeData{false, last.empty() ? "notice fetch failed" : last, ""};
}

}  // namespace vlm
