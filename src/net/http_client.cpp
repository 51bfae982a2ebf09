#include "net/http_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "platform/tls_roots.hpp"
#include "util/text.hpp"
#include "util/files.hpp"

namespace vlm::net {
namespace {

std::once_flag gCurlInit;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Scheme and host of an absolute URL, or empty texts when it does not parse.
std::pair<std::string, std::string> schemeAndHost(const std::string& url) {
  CURLU* u = curl_url();
  std::pair<std::string, std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK) out.first = text::asciiLower(s);
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) out.second = text::asciiLower(h);
    curl_free(s);
    curl_free(h);
  }
  curl_url_cleanup(u);
  return out;
}

// `ref` (absolute, or relative to `base`) as an absolute URL, or empty when it does not parse.
std::string resolveReference(const std::string& base, const std::string& ref) {
  std::string out;
  CURLU* u = curl_url();
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
  }
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

bool allowedScheme(const std::string& url) {
  auto scheme = schemeAndHost(url).first;
  return scheme == "http" || scheme == "https";
}

struct Transfer {
  size_t maxBody = 0;
  const std::function<bool(int, const std::vector<Header>&, std::string_view)>* sink = nullptr;
  int status = 0;
  bool sinkRefused = false;
  bool sinkStarted = false;  // the sink heard of a 200 answer's headers
  bool bodySkipped = false;  // the transfer ended at the headers of an answer the sink does not take
  std::string body;
  bool truncated = false;
  std::vector<Header> headers;
  bool headersDone = false;
  std::chrono::steady_clock::time_point started;
  std::chrono::milliseconds headerTimeout{0};
  bool headerTimedOut = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->sink && *t->sink) {
    if (t->bodySkipped || !t->sinkStarted) return 0;  // not reached: the headers ended it
    if ((*t->sink)(t->status, t->headers, std::string_view(data, len))) return len;
    t->sinkRefused = true;
    return 0;
  }
  size_t room = t->maxBody > t->body.size() ? t->maxBody - t->body.size() : 0;
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stop reading: the caller only wanted maxBody bytes
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    t->headersDone = false;
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    t->headersDone = true;
    // A download decides on the status before any body byte is read.
    if (t->sink && *t->sink && t->status >= 200 && !t->sinkStarted && !t->bodySkipped) {
      if (t->status != 200) {
        t->bodySkipped = true;
        return 0;
      }
      t->sinkStarted = true;
      if (!(*t->sink)(t->status, t->headers, std::string_view())) {
        t->sinkRefused = true;
        return 0;
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->headerTimeout.count() > 0 && !t->headersDone &&
      std::chrono::steady_clock::now() - t->started > t->headerTimeout) {
    t->headerTimedOut = true;
    return 1;
  }
  return 0;
}

// Trusts the extra CA certificates besides the default store.
// The roots of a client with an extra CA: the bundle curl itself would load plus the extra
// certificates, built once on the first handshake and shared by every later one. Adding to the
// store curl loads per connection would rebuild the whole system bundle on each handshake,
// since curl keeps no cached store for handles with a context hook.
struct TrustStore {
  const std::vector<X509*>* extra = nullptr;
  std::once_flag once;
  X509_STORE* store = nullptr;

  ~TrustStore() { X509_STORE_free(store); }

  X509_STORE* get() {
    std::call_once(once, [this] {
      store = X509_STORE_new();
      char* file = nullptr;
      char* dir = nullptr;
      if (CURL* e = curl_easy_init()) {
        curl_easy_getinfo(e, CURLINFO_CAINFO, &file);
        curl_easy_getinfo(e, CURLINFO_CAPATH, &dir);
        if (file) X509_STORE_load_file(store, file);
        if (dir) X509_STORE_load_path(store, dir);
        curl_easy_cleanup(e);
      }
      if (!file && !dir) platform::addSystemRoots(store);
      ERR_clear_error();
      for (X509* c : *extra) X509_STORE_add_cert(store, c);  // duplicates are harmless
      // curl trusts an intermediate placed in the store as an anchor; keep that.
      X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    });
    return store;
  }
};

// Whether curl was built with a CA bundle or folder of its own to load.
bool curlHasRoots() {
  static const bool has = [] {
    char* file = nullptr;
    char* dir = nullptr;
    CURL* e = curl_easy_init();
    if (!e) return false;
    curl_easy_getinfo(e, CURLINFO_CAINFO, &file);
    curl_easy_getinfo(e, CURLINFO_CAPATH, &dir);
    bool any = file || dir;
    curl_easy_cleanup(e);
    return any;
  }();
  return has;
}

CURLcode onSslContext(CURL*, void* sslctx, void* user) {
  X509_STORE* store = static_cast<TrustStore*>(user)->get();
  if (!store || !X509_STORE_up_ref(store)) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);
  platform::judgeBySystem(static_cast<SSL_CTX*>(sslctx));
  return CURLE_OK;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

// Requests of one client run side by side, each on a transfer handle of its own; cookies,
// name lookups and open connections are shared between the handles through one share object.
struct HttpClient::Impl {
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  std::mutex poolMu;
  std::vector<CURL*> idle;
  std::vector<X509*> extraCerts;
  TrustStore trust;
  std::string caError;

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->shareLocks[data].unlock(); }

  explicit Impl(ClientOptions o) : options(std::move(o)) {
    std::call_once(gCurlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    if (!options.extraCAFile.empty()) loadExtraCA();
    trust.extra = &extraCerts;
  }

  ~Impl() {
    for (CURL* e : idle) curl_easy_cleanup(e);
    curl_share_cleanup(share);
    for (X509* c : extraCerts) X509_free(c);
  }

  CURL* take() {
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        CURL* e = idle.back();
        idle.pop_back();
        return e;
      }
    }
    return newEasy();
  }
  void give(CURL* e) {
    std::lock_guard lock(poolMu);
    idle.push_back(e);
  }

  void loadExtraCA() {
    auto pem = files::readAll(options.extraCAFile, 4 << 20);
    if (!pem) {
      caError = pem.error().text;
      return;
    }
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) extraCerts.push_back(c);
    BIO_free(bio);
    ERR_clear_error();
    if (extraCerts.empty()) caError = fmt::format("{}: no certificate found", options.extraCAFile);
  }

  // Options that never change are set once: resetting a handle between requests would also
  // restart its cookie engine, which leaks the engine's file list in this libcurl.
  CURL* newEasy() {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    if (options.cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // in-memory jar
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.tls12) curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Also where curl has no bundle of its own (Windows): the hook then brings the system's roots.
    if (!extraCerts.empty() || !curlHasRoots()) {
      // The hook installs the whole store, so curl loads no bundle of its own first.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &trust);
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    return e;
  }

  // One hop, no redirect following.
  Result<std::pair<Response, std::string>> hop(CURL* e, const std::string& method, const std::string& url,
                                               const std::vector<Header>& headers, const std::string& body,
                                               size_t maxBody, std::chrono::steady_clock::time_point deadline,
                                               const std::function<bool(int, const std::vector<Header>&, std::string_view)>* sink) {
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(fmt::format("{} \"{}\": request timed out", method, url));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));

    curl_slist* connectTo = nullptr;
    switch (options.proxy.kind) {
      case Proxy::Kind::None:
        // An empty proxy and "*" for no-proxy keep every proxy environment variable out.
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        for (const auto& [from, to] : options.connectTo) {
          connectTo = curl_slist_append(connectTo, (from + ":" + to).c_str());
        }
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
        break;
      case Proxy::Kind::Socks5Hostname:
        curl_easy_setopt(e, CURLOPT_PROXY,
                         fmt::format("socks5h://{}:{}", options.proxy.host, options.proxy.port).c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        break;
      case Proxy::Kind::Http:
        curl_easy_setopt(e, CURLOPT_PROXY, fmt::format("http://{}:{}", options.proxy.host, options.proxy.port).c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        break;
    }

    // Any encoding curl can decode, except for a download, whose bytes must be the counted ones.
    const bool download = sink && *sink;
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, download ? nullptr : "");
    curl_slist* hdrs = nullptr;
    if (download) hdrs = curl_slist_append(hdrs, "Accept-Encoding: identity");
    for (const auto& h : headers) hdrs = curl_slist_append(hdrs, (h.name + ": " + h.value).c_str());
    // curl adds "Expect: 100-continue" to large bodies; peers here never need it.
    hdrs = curl_slist_append(hdrs, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

    // Back to a plain GET first: the handle keeps the previous request's method otherwise.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method == "GET") {
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (method == "POST" || !body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      }
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    Transfer t;
    t.maxBody = maxBody;
    t.sink = sink;
    t.started = std::chrono::steady_clock::now();
    t.headerTimeout = options.headerTimeout;
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(e);
    // The handle must not keep pointers to lists freed here.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(hdrs);
    curl_slist_free_all(connectTo);

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (t.truncated || t.bodySkipped))) {
      std::string why = t.headerTimedOut ? std::string("timeout awaiting response headers")
                        : t.sinkRefused    ? std::string("body refused by its reader")
                        : errbuf[0]        ? std::string(errbuf)
                                           : std::string(curl_easy_strerror(rc));
      return fail(fmt::format("{} \"{}\": {}", method, url, why));
    }
    Response r;
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    r.status = t.bodySkipped ? t.status : static_cast<int>(status);
    r.headers = std::move(t.headers);
    r.body = std::move(t.body);
    r.truncated = t.truncated;
    r.url = url;
    char* redirect = nullptr;
    std::string next;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) next = redirect;
    // Ended at its headers, a redirect has not been looked at by curl: its target is read here.
    if (next.empty() && t.bodySkipped && r.status >= 300 && r.status < 400 && !r.header("Location").empty()) {
      next = resolveReference(url, r.header("Location"));
    }
    return std::make_pair(std::move(r), std::move(next));
  }
};

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const { return impl_->options; }

Result<Response> HttpClient::send(const Request& request) {
  if (!impl_->caError.empty()) return fail(impl_->caError);
  CURL* e = impl_->take();
  auto r = sendOn(e, request);
  impl_->give(e);
  return r;
}

Result<Response> HttpClient::sendOn(void* handle, const Request& request) {
  CURL* e = static_cast<CURL*>(handle);
  auto& o = impl_->options;
  auto deadline = std::chrono::steady_clock::now() + o.timeout;
  std::string method = request.method;
  std::string url = request.url;
  std::string body = request.body;
  std::vector<Header> headers = request.headers;
  for (int hops = 0;; ++hops) {
    if (!allowedScheme(url)) return fail(fmt::format("{} \"{}\": unsupported protocol scheme", method, url));
    auto r = impl_->hop(e, method, url, headers, body, request.maxBody, deadline, &request.sink);
    if (!r) return std::unexpected(r.error());
    auto& [response, next] = *r;
    bool isRedirect = response.status >= 300 && response.status < 400 && !next.empty();
    if (isRedirect) response.redirectURL = next;
    if (!isRedirect || o.redirects == RedirectMode::Return) return std::move(response);
    if (o.redirects == RedirectMode::Refuse) return fail(fmt::format("{} \"{}\": {}", method, request.url, o.refuseText));
    const bool orReturn = o.redirects == RedirectMode::FollowOrReturn;
    if (hops + 1 > o.maxRedirects) {
      if (orReturn) return std::move(response);
      return fail(fmt::format("{} \"{}\": stopped after {} redirects", method, url, o.maxRedirects));
    }
    if (!allowedScheme(next)) {
      if (orReturn) return std::move(response);
      return fail(fmt::format("{} \"{}\": unsupported protocol scheme", method, next));
    }
    if (o.followRule) {
      if (auto ok = o.followRule(next, hops + 1); !ok) {
        if (orReturn) return std::move(response);
        return fail(fmt::format("{} \"{}\": {}", method, next, ok.error().text));
      }
    }
    // 301, 302 and 303 turn a request with a body into a GET, as browsers do.
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.clear();
      std::erase_if(headers, [](const Header& h) { return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Length"); });
    }
    // Credentials never travel to another host.
    if (schemeAndHost(next).second != schemeAndHost(url).second) {
      std::erase_if(headers, [](const Header& h) { return iequals(h.name, "Authorization") || iequals(h.name, "Cookie"); });
    }
    url = next;
  }
}

std::vector<std::pair<std::string, std::string>> HttpClient::cookiesFor(const std::string& origin) const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string host = schemeAndHost(origin).second;
  curl_slist* list = nullptr;
  CURL* e = impl_->take();
  curl_easy_getinfo(e, CURLINFO_COOKIELIST, &list);
  impl_->give(e);
  for (curl_slist* it = list; it; it = it->next) {
    // Netscape form: domain, tailmatch, path, secure, expiry, name, value.
    std::vector<std::string> f;
    std::string_view line(it->data);
    size_t pos = 0;
    while (f.size() < 6) {
      size_t tab = line.find('\t', pos);
      if (tab == std::string_view::npos) break;
      f.emplace_back(line.substr(pos, tab - pos));
      pos = tab + 1;
    }
    if (f.size() < 6) continue;
    std::string domain = f[0];
    if (domain.starts_with("#HttpOnly_")) domain = domain.substr(10);
    bool tail = f[1] == "TRUE";
    if (!domain.empty() && domain.front() == '.') domain = domain.substr(1);
    domain = text::asciiLower(domain);
    bool match = host == domain || (tail && host.size() > domain.size() && host.ends_with("." + domain));
    if (match) out.emplace_back(f[5], std::string(line.substr(pos)));
  }
  curl_slist_free_all(list);
  return out;
}

void HttpClient::copyCookies(const std::string& fromOrigin, const std::string& toOrigin) {
  auto cookies = cookiesFor(fromOrigin);
  std::string host = schemeAndHost(toOrigin).second;
  if (host.empty()) return;
  CURL* e = impl_->take();
  for (const auto& [name, value] : cookies) {
    std::string line = fmt::format("{}\tFALSE\t/\tFALSE\t0\t{}\t{}", host, name, value);
    curl_easy_setopt(e, CURLOPT_COOKIELIST, line.c_str());
  }
  impl_->give(e);
}

void HttpClient::closeIdle() {
  std::vector<CURL*> handles;
  {
    std::lock_guard lock(impl_->poolMu);
    handles.swap(impl_->idle);
  }
  for (CURL* e : handles) curl_easy_cleanup(e);
}

}  // namespace vlm::net
