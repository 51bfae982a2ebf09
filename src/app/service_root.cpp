/*
 * Keeps requests going when the current service root fails. Failover::send asks the current root
 * first; after a transport error or a 5xx it gathers candidates from the cache file and the
 * published lists, normalises them with validAPIRoot, probes their health and repeats the request.
 * The first root to answer below 500 becomes the shared root, and the candidate list is written
 * back to the cache.
 */
#include "util/text.hpp"
#include "app/service_root.hpp"

#include <set>

#include <curl/curl.h>

#include "util/files.hpp"
#include "util/json.hpp"

namespace vlm {
namespace {

constexpr char kAllDown[] = "主域名及备用域名暂不可用，请检查网络后重试";

// curl allocates the returned text, so it is copied and then released with curl_free. A part the
// URL lacks comes back empty, which validAPIRoot relies on to detect absence.
std::string part(CURLU* u, CURLUPart which) {
  char* v = nullptr;
  std::string out;
  if (curl_url_get(u, which, &v, 0) == CURLUE_OK && v) out = v;
  curl_free(v);
  return out;
}

// Candidates of one failover: the cache, then both remote lists, in order.
std::vector<std::string> candidateList(const Settings& settings, const std::string& dataDir) {
  std::vector<std::string> list;
  if (auto text = files::readAll(files::join({dataDir, "api-domains.json"}), 1 << 20)) {
    if (auto doc = parseJson(*text); doc && doc->is_array()) {
      std::vector<std::string> cached;
      bool allText = true;
      for (const auto& item : *doc) {
        // One entry that is not text discards the whole cache: `["a.example", 5]` contributes
        // nothing, and only the remote lists remain.
        if (!item.is_string()) {
          allText = false;
          break;
        }
        cached.push_back(item.get<std::string>());
      }
      if (allText) list = std::move(cached);
    }
  }
  auto client = newDiscoveryClient(std::chrono::seconds(8), settings);
  for (const auto& url : settings.rootListURLs) {
    auto r = client->send({.url = url, .maxBody = 32768});
    if (!r || r->status != 200) continue;
    std::string_view text = r->body;
    size_t pos = 0;
    // With "a|b" the pieces start at 0 and 2, then `pos` becomes 4 and passes the size of 3.
    // Setting `bar` to the size lets the last piece through without a closing bar.
    while (pos <= text.size()) {
      size_t bar = text.find('|', pos);
      if (bar == std::string_view::npos) bar = text.size();
      std::string root = validAPIRoot(text.substr(pos, bar - pos));
      if (!root.empty()) list.push_back(root);
      pos = bar + 1;
    }
  }
  return list;
}

bool healthy(net::HttpClient& client, const std::string& root) {
  auto r = client.send({.url = root + "/new-service/health", .maxBody = 4096});
  if (!r || r->status != 200) return false;
  auto doc = parseJson(r->body);
  if (!doc || !doc->is_object()) return false;
  auto ok = doc->find("ok");
  auto env = doc->find("environment");
  return ok != doc->end() && ok->is_boolean() && ok->get<bool>() && env != doc->end() && env->is_string() &&
         env->get<std::string>() == "isolated-test";
}

}  // namespace

std::string validAPIRoot(std::string_view input) {
  std::string text = std::string(text::trimSpace(input));
  if (text.find("://") == std::string::npos) text = "https://" + text;
  CURLU* u = curl_url();
  std::string out;
  // The flag lets curl parse schemes it does not support itself; the https comparison below makes
  // the decision.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    std::string scheme = part(u, CURLUPART_SCHEME);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string host = part(u, CURLUPART_HOST);
    std::string path = part(u, CURLUPART_PATH);
    bool slashesOnly = path.find_first_not_of('/') == std::string::npos;
    // The port is read without asking for the default, so it is empty only when the text names
    // none. Even an explicit ":443" is therefore refused.
    if (scheme == "https" && !host.empty() && part(u, CURLUPART_USER).empty() && part(u, CURLUPART_PASSWORD).empty() &&
        part(u, CURLUPART_PORT).empty() && part(u, CURLUPART_QUERY).empty() && part(u, CURLUPART_FRAGMENT).empty() &&
        slashesOnly) {
      out = "https://" + host;
    }
  }
  curl_url_cleanup(u);
  return out;
}

std::unique_ptr<net::HttpClient> newDiscoveryClient(std::chrono::milliseconds timeout, const Settings& settings) {
  net::ClientOptions o;
  o.timeout = timeout;
  o.redirects = net::RedirectMode::Refuse;
  o.refuseText = "域名发现禁止跳转";
  o.extraCAFile = settings.extraCAFile;
  o.connectTo = settings.connectTo;
  return std::make_unique<net::HttpClient>(std::move(o));
}

namespace {

// A 5xx that carries the service's own reason (a node it cannot configure, say) comes from a
// service that was reached: when no other root does better, that reason is the answer, not
// a network failure.
bool serviceSaid(const Result<net::Response>& r) {
  if (!r || r->status < 500 || r->truncated) return false;
  auto doc = parseJson(r->body);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("error");
  return it != doc->end() && it->is_string() && !it->get<std::string>().empty();
}

}  // namespace

Result<net::Response> Failover::send() const {
  // Works on a copy, because another thread may move the shared root while this request is under
  // way.
  const std::string current = root.get();
  auto first = sendTo(current);
  // A 4xx is an answer from a service that was reached, so it goes back to the caller and does not
  // start a failover.
  if (first && first->status < 500) return first;

  std::vector<std::string> candidates = candidateList(settings, dataDir);
  // Starting with the current root keeps it from being tried twice. Candidates are compared after
  // validation, so different spellings of one origin are probed once.
  std::set<std::string> seen{current};
  auto probe = newDiscoveryClient(std::chrono::seconds(4), settings);
  for (const auto& candidate : candidates) {
    std::string valid = validAPIRoot(candidate);
    if (valid.empty() || !seen.insert(valid).second) continue;
    if (!healthy(*probe, valid)) continue;
    // The same request goes out again, so `sendTo` must tolerate several calls within one send,
    // one for the first attempt and one for each healthy root tried.
    auto r = sendTo(valid);
    if (!r || r->status >= 500) continue;
    // The root moves only after the real request has succeeded; a passed health probe alone is not
    // enough.
    root.set(valid);
    (void)files::makeDirs(dataDir, 0700);
    // Saves the gathered list in its original order, including entries that failed this time.
    // Write errors are ignored because the answer is already in hand.
    json cache = candidates;
    (void)files::writeAtomic(files::join({dataDir, "api-domains.json"}), dumpCompact(cache), 0600);
    tracer.trace("domain.failover", json{{"result", "ok"}});
    return r;
  }
  if (serviceSaid(first)) return first;
  return fail(kAllDown);
}

}  // namespace vlm
