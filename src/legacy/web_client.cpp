/*
 * Keeps the account-site session, sends its JSON requests and supplies the lists of site roots.
 * The session is webClient_, which holds the cookies, together with loginRoot_, the root they
 * belong to; both are guarded by mu, which is released before a request goes out. webJSON takes
 * the shared client, settles the root, moves the cookies after a failover and parses the answer.
 * Health checks and domain-list downloads use separate clients without cookies, and the domain
 * lists fall back on files in the data directories.
 */
#include "util/text.hpp"
#include "legacy/web_client.hpp"

#include <fmt/format.h>

#include "legacy/legacy_app.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

// The default text form of a JSON value: texts as they are, null as "<nil>", numbers as the
// shortest double text, others compact.
std::string textForm(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return dumpDoubleNumbers(v);
}

// Normalised, non-empty, first occurrence kept.
std::vector<std::string> cleanRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    std::string n = normalizeRootURL(r);
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(n);
  }
  return out;
}

// A fresh client for one check: no cookies, redirects followed, 8 s.
std::unique_ptr<net::HttpClient> checkClient(const Settings& settings) {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(8);
  o.redirects = net::RedirectMode::Follow;
  o.extraCAFile = settings.extraCAFile;
  o.connectTo = settings.connectTo;
  return std::make_unique<net::HttpClient>(std::move(o));
}

// Separates two cases its callers treat differently: nullopt for text that is unusable, an empty
// list for an object whose "domains" is missing or null. A single element that is not text rejects
// the whole list.
std::optional<std::vector<std::string>> decodeDomains(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::vector<std::string> list;
  auto it = doc->find("domains");
  if (it == doc->end() || it->is_null()) return list;
  if (!it->is_array()) return std::nullopt;
  for (const auto& d : *it) {
    if (!d.is_string()) return std::nullopt;
    list.push_back(d.get<std::string>());
  }
  return list;
}

}  // namespace

std::string normalizeRootURL(std::string_view text) {
  std::string s = std::string(text::trimSpace(text));
  if (s.empty()) return s;
  std::string l = text::asciiLower(s);
  if (!l.starts_with("http://") && !l.starts_with("https://")) s = "https://" + s;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string firstMapText(const json& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    // Starting from "<nil>" makes a missing key look like a null one, and both are skipped. With
    // {"a": " - ", "b": "x"} and the keys a, b the result is "x".
    std::string text = "<nil>";
    if (object.is_object()) {
      if (auto it = object.find(key); it != object.end()) text = textForm(*it);
    }
    text = std::string(text::trimSpace(text));
    if (!text.empty() && text != "<nil>" && text != "-") return text;
  }
  return {};
}

// Built on first use under the lock, so simultaneous callers share one client and one cookie jar.
// Settings are read only at that moment; a later change takes effect after EndWebSession has
// dropped the client.
std::shared_ptr<net::HttpClient> LegacyApp::getWebClient() {
  std::lock_guard lock(mu);
  if (!webClient_) {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(20);
    o.redirects = net::RedirectMode::Follow;
    o.cookies = true;
    o.extraCAFile = settings_.extraCAFile;
    o.connectTo = settings_.connectTo;
    webClient_ = std::make_shared<net::HttpClient>(std::move(o));
  }
  return webClient_;
}

void LegacyApp::EndWebSession() {
  // The jar has no way to empty itself: a new client starts with none, and a request still
  // on its way finishes on the old one, whose cookies nobody asks for again.
  std::lock_guard lock(mu);
  webClient_.reset();
  // With no login root left, webJSON finds nothing to move and copies no cookies until the next
  // successful sign-in.
  loginRoot_.clear();
}

std::string LegacyApp::loginRoot() {
  std::lock_guard lock(mu);
  return loginRoot_;
}

// An error comes back only when the request itself fails; an HTTP error status is still an answer,
// with its status and any JSON object the site sent. callerRoot counts only without an owner_,
// whose apiRoot() otherwise replaces it.
Result<WebAnswer> LegacyApp::webJSON(const std::string& callerRoot, const std::string& method, const std::string& path,
                                     const std::optional<json>& body) {
  // Holding the shared pointer for the whole call keeps the client alive if EndWebSession drops
  // webClient_ meanwhile.
  auto shared = getWebClient();
  net::HttpClient& client = *shared;
  std::string root = callerRoot;
  if (owner_) {
    // The site follows the service root: after a failover its session moves along.
    root = owner_->apiRoot();
    std::string from;
    {
      std::lock_guard lock(mu);
      // loginRoot_ is switched while the lock is held, so of several requests after a failover
      // only one copies the cookies. The copying itself waits until the lock is released.
      if (!loginRoot_.empty() && loginRoot_ != root) {
        from = loginRoot_;
        loginRoot_ = root;
      }
    }
    if (!from.empty()) client.copyCookies(from, root);
  }
  root = normalizeRootURL(root);
  // A missing root is reported as an answer with status 0 rather than an error, so web::envelope
  // reads its message like one from the site.
  if (root.empty()) return WebAnswer{json{{"success", false}, {"message", "地址为空"}}, 0};
  net::Request req;
  req.method = method;
  req.url = root + path;
  if (body) {
    req.body = dumpCompact(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  auto r = client.send(req);
  if (!r) return std::unexpected(r.error());
  WebAnswer answer;
  answer.status = r->status;
  if (auto doc = parseJson(r->body); doc && doc->is_object()) answer.object = std::move(*doc);
  return answer;
}

std::string LegacyApp::WebHealthCheck(const std::string& rootText) {
  std::string root = normalizeRootURL(rootText);
  if (root.empty()) return "地址为空";
  auto client = checkClient(settings_);
  for (const char* path : {"/api/health", "/health", "/"}) {
    auto r = client->send({.url = root + path, .maxBody = 1 << 20});
    // A 404 passes too, since it shows that a server is answering; a 503 or a transport error
    // moves on to the next path.
    if (r && r->status >= 200 && r->status <= 499) return "健康检查通过: " + root;
  }
  return "健康检查失败，未找到可用响应";
}

// Reports success in every case. A readable file supplies the list, and if no usable root is left
// in it the defaults are returned with the file untouched. A missing or malformed file is written
// anew with the defaults, and a failed write is ignored.
WebClientConfigData LegacyApp::WebClientConfig() {
  const std::string path = paths_.clientConfigPath();
  std::vector<std::string> defaults = cleanRoots({settings_.serviceRoot, settings_.fallbackRoots[0], settings_.fallbackRoots[1]});
  if (auto text = files::readAll(path, 1 << 20)) {
    if (auto list = decodeDomains(*text)) {
      auto roots = cleanRoots(*list);
      return WebClientConfigData{true, "", path, roots.empty() ? defaults : roots};
    }
  }
  ordered_json doc = ordered_json::object();
  doc["domains"] = defaults;
  (void)files::writeAtomic(path, dumpIndented(doc, 2), 0644);
  return WebClientConfigData{true, "", path, defaults};
}

// Tries the list addresses in order and stops at the first that yields a root; lists are not
// merged. That list is cached for later calls, and the cache is read only when no address yielded
// one.
WebClientConfigData LegacyApp::FetchRemoteDomainList() {
  std::vector<std::string> list;
  for (const auto& url : settings_.domainListURLs) {
    // A domain list is a few hundred bytes; a megabyte is far beyond any real one.
    auto r = checkClient(settings_)->send({.url = url, .maxBody = 1 << 20});
    if (!r) continue;
    std::string_view text = r->body;
    std::string trimmed = std::string(text::trimSpace(text));
    size_t pos = 0;
    while (pos <= trimmed.size()) {
      size_t bar = trimmed.find('|', pos);
      if (bar == std::string::npos) bar = trimmed.size();
      std::string root = normalizeRootURL(trimmed.substr(pos, bar - pos));
      if (!root.empty()) list.push_back(root);
      pos = bar + 1;
    }
    if (!list.empty()) break;
  }
  if (!list.empty()) {
    (void)files::makeDirs(paths_.dataDir, 0755);
    ordered_json doc = ordered_json::object();
    doc["domains"] = list;
    (void)files::writeAtomic(paths_.domainCachePath(), dumpIndented(doc, -1), 0644);
    return WebClientConfigData{true, "", "", list};
  }
  if (auto text = files::readAll(paths_.domainCachePath(), 1 << 20)) {
    // An empty cached list counts as no cache, so the call ends in the failure below.
    if (auto cached = decodeDomains(*text); cached && !cached->empty()) {
      return WebClientConfigData{true, "使用缓存域名列表", "", *cached};
    }
  }
  return WebClientConfigData{false, "无法获取域名列表", "", {}};
}

}  // namespace vlm
