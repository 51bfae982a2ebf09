#include "sandbox/provider.hpp"

#include <openssl/rand.h>
#include "sandbox/account_site.hpp"

#include <chrono>
#include <map>
#include <set>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/version.hpp"

namespace vlm::sandbox {
namespace {

using Clock = std::chrono::system_clock;

int64_t nowSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count(); }

std::string randomHex(size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lock(mu);
  std::vector<uint8_t> b(bytes);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return toHex(b);
}

std::string hostOf(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
  return host;
}

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

constexpr char kDemoEmail[] = "demo@example.com";
constexpr char kDemoPassword[] = "demo-password-1";
// A second user, so tests can sign out and in as somebody else.
constexpr char kOtherEmail[] = "other@example.com";
constexpr char kOtherPassword[] = "other-password-2";
constexpr int64_t kLeaseSeconds = 60;

struct Fault {
  std::string host = "*";
  std::string path = "*";
  int status = 0;
  std::optional<std::string> body;
  int hangMs = 0;
  size_t oversize = 0;
  std::string redirect;
  bool malformed = false;
  int remaining = -1;  // -1: until cleared
};

struct Entitlement {
  std::string id;
  std::string mode;
  int64_t hours = 0;
  std::string billingUnit;
  int64_t started = 0;
  int64_t expires = 0;
  int64_t charged = 0;
  int64_t activeAtMs = 0;   // pending until then
  int64_t stoppedAtMs = 0;  // stopping until then (0: not stopping)
};

int64_t nowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count(); }

std::string stateOf(const Entitlement& e) {
  int64_t now = nowMs();
  if (e.stoppedAtMs) return now >= e.stoppedAtMs ? "stopped" : "stopping";
  if (now < e.activeAtMs) return "pending";
  if (e.expires && nowSeconds() >= e.expires) return "expired";
  return "active";
}

}  // namespace

struct Provider::Impl {
  ProviderOptions o;
  httplib::SSLServer http;
  std::thread thread;
  int port = 0;

  std::mutex mu;
  std::map<std::string, std::string> tokens;    // bearer token -> e-mail
  std::map<std::string, std::string> sessions;  // site session cookie -> e-mail
  std::map<std::string, std::string> passwords{{kDemoEmail, kDemoPassword}, {kOtherEmail, kOtherPassword}};
  std::map<std::string, int64_t> balances{{kDemoEmail, 50'000'000}, {kOtherEmail, 20'000'000}};
  std::map<std::string, std::optional<Entitlement>> entitlements;
  std::map<std::string, json> quotes;
  std::map<std::string, json> orders;       // request_key -> answer
  std::map<std::string, json> diagnostics;  // request_key -> answer
  std::map<std::string, std::string> sni;   // node id -> chosen SNI
  std::vector<Fault> faults;
  std::map<std::string, int> hits;  // "host path" -> count
  AccountSite account;              // ledgers, support, notices, notifications
  bool leasesExpire = false;
  int64_t leaseSeconds = kLeaseSeconds;  // length of each lease granted
  bool siteDown = false;
  bool tiersOnly = false;          // the state's price carries tiers instead of anchors
  int64_t quoteDelta = 0;          // quotes differ from the state's price by this much
  std::map<std::string, int> nodeDelayMs;     // node id -> delay of its connection answer
  std::set<std::string> failingNodes;         // node ids whose connection is refused
  std::set<std::string> refusedSNIs;          // SNIs the line does not accept
  std::string coreDownload = "good";          // "good", "short" (512 KiB) or "wrong" (one byte changed)
  // The update on offer: its version (empty: the feeds answer 404), how its package is served
  // ("good", "short": the connection breaks half-way, "broken": not a package, "huge": 128 MiB
  // and one byte without a length, "error": 500) and a pause per 64 KiB block.
  std::string updateVersion;
  std::string updateMode = "good";
  int updateDelayMs = 0;
  size_t updateSize = 2u << 20;

  explicit Impl(ProviderOptions options)
      : o(std::move(options)), http(o.pki.serverCert.c_str(), o.pki.serverKey.c_str()) {}

  std::optional<std::string> bearerUser(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ")) return std::nullopt;
    auto it = tokens.find(auth.substr(7));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::string> sessionUser(const httplib::Request& req) {
    std::string cookies = req.get_header_value("Cookie");
    size_t pos = cookies.find("vlm_session=");
    if (pos == std::string::npos) return std::nullopt;
    std::string value = cookies.substr(pos + 12, cookies.find(';', pos) == std::string::npos ? std::string::npos
                                                                                              : cookies.find(';', pos) - pos - 12);
    auto it = sessions.find(value);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }

  json nodes() {
    auto node = [&](const char* id, const char* name, const char* status, const char* fee, const char* load, const char* color) {
      json n = {{"id", id},
                {"name", name},
                {"status", status},
                {"authorized", true},
                {"fee_type", fee},
                {"traffic_billing_enabled", std::string(fee) != "included"},
                {"bandwidth_load", {{"name", load}, {"color", color}}}};
      if (std::string(fee) != "included") n["traffic_rate_micro_usd_per_gib"] = 500000;
      return n;
    };
    return json::array({node("hk-1", "香港 01", "ready", "included", "空闲", "#16a34a"),
                        node("jp-1", "日本 01", "ready", "included", "繁忙", "#f59e0b"),
                        node("sg-1", "新加坡 01", "maintenance", "included", "空闲", "#16a34a"),
                        node("us-1", "美国 01", "offline", "included", "空闲", "#16a34a"),
                        node("us-fast", "美国 高速", "ready", "metered", "空闲", "#16a34a")});
  }

  json entitlementJson(const std::string& email) {
    auto it = entitlements.find(email);
    if (it == entitlements.end() || !it->second) return nullptr;
    const Entitlement& e = *it->second;
    return json{{"id", e.id},         {"state", stateOf(e)},   {"mode", e.mode},       {"hours", e.hours},
                {"billing_unit", e.billingUnit}, {"started", e.started}, {"expires", e.expires}, {"charged", e.charged}};
  }

  static constexpr int64_t kFlexPerHour = 100000;

  json priceTable() const {
    if (tiersOnly) return json::array({json::array({24, 100000}), json::array({168, 80000}), json::array({750, 60000})});
    return json::array({json::array({24, 2000000}), json::array({750, 30000000})});
  }

  json price() {
    json p{{"flex", kFlexPerHour}, {"flex_billing", "hourly_prepaid"}, {"fx", {{"cny_per_usd", 7.2}, {"date", "2026-12-01"}}}};
    p[tiersOnly ? "tiers" : "anchors"] = priceTable();
    return p;
  }

  // The price of `h` reserved hours from the table, as the page computes it.
  int64_t reservedPrice(int64_t h) const {
    json table = priceTable();
    if (tiersOnly) {
      int64_t total = 0, previous = 0;
      for (const auto& t : table) {
        int64_t upper = t[0], rate = t[1];
        total += std::max<int64_t>(0, std::min(h, upper) - previous) * rate;
        previous = upper;
        if (upper >= h) break;
      }
      return total;
    }
    int64_t h0 = 0, p0 = 0;
    for (const auto& a : table) {
      int64_t H = a[0], P = a[1];
      if (h <= H) return (p0 * (H - h0) + (h - h0) * (P - p0) + 50 * (H - h0)) / (100 * (H - h0)) * 100;
      h0 = H;
      p0 = P;
    }
    return p0;
  }

  json connectionConfig(const std::string& protocol, const std::string& serverName) {
    json inbound = {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 20880}};
    json outbound;
    std::vector<std::string> pemLines;
    std::string line;
    for (char c : o.pki.caPem) {
      if (c == '\n') {
        if (!line.empty()) pemLines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) pemLines.push_back(line);
    if (protocol == "hysteria2") {
      // A password per lease, as the service hands them out.
      const std::string password = randomHex(16);
      if (o.line) (void)o.line->grantHy2Password(password);
      outbound = {{"type", "hysteria2"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", o.line ? o.line->hy2Port() : 0},
                  {"password", password}, {"tls", {{"enabled", true}, {"server_name", serverName}, {"certificate", pemLines}}}};
    } else {
      // A real "reality" line: VLESS over Reality, the server proving itself by its key.
      outbound = {{"type", "vless"},
                  {"tag", "proxy"},
                  {"server", "127.0.0.1"},
                  {"server_port", o.line ? o.line->port() : 0},
                  {"uuid", o.line ? o.line->uuid() : ""},
                  {"flow", ""},
                  {"tls",
                   {{"enabled", true},
                    {"server_name", serverName},
                    {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                    {"reality",
                     {{"enabled", true},
                      {"public_key", o.line ? o.line->reality().publicKey : ""},
                      {"short_id", o.line ? o.line->reality().shortIdHex : ""}}}}}};
    }
    return json{{"log", {{"level", "info"}}}, {"inbounds", json::array({inbound})}, {"outbounds", json::array({outbound})}};
  }

  // Applies a matching fault; true when it answered the request.
  bool applyFault(const httplib::Request& req, httplib::Response& res) {
    Fault f;
    {
      std::lock_guard lock(mu);
      std::string host = hostOf(req);
      ++hits[host + " " + req.path];
      auto it = std::find_if(faults.begin(), faults.end(), [&](const Fault& x) {
        return (x.host == "*" || x.host == host) && (x.path == "*" || x.path == req.path) && x.remaining != 0;
      });
      if (it == faults.end()) return false;
      f = *it;
      if (it->remaining > 0) --it->remaining;
    }
    if (f.hangMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.hangMs));
    if (!f.redirect.empty()) {
      res.set_redirect(f.redirect);
      return true;
    }
    if (f.oversize) {
      std::string big = "{\"pad\":\"" + std::string(f.oversize, 'x') + "\"}";
      res.status = f.status ? f.status : 200;
      res.set_content(big, "application/json");
      return true;
    }
    if (f.malformed) {
      res.status = f.status ? f.status : 200;
      res.set_content("{\"truncated\":", "application/json");
      return true;
    }
    if (f.status || f.body) {
      res.status = f.status ? f.status : 200;
      res.set_content(f.body.value_or(R"({"error":"sandbox fault"})"), "application/json");
      return true;
    }
    return false;  // a pure delay
  }

  void service(const std::string& resource, const httplib::Request& req, httplib::Response& res) {
    auto body = parseJson(req.body).value_or(json::object());
    if (!body.is_object()) body = json::object();
    std::unique_lock lock(mu);
    if (resource == "login") {
      std::string email = body.value("email", ""), password = body.value("password", "");
      auto it = passwords.find(email);
      if (it == passwords.end() || it->second != password) return sendJson(res, 401, {{"error", "邮箱或密码错误"}});
      std::string token = randomHex(16);
      tokens[token] = email;
      return sendJson(res, 200, {{"token", token}, {"email", email}});
    }
    auto user = bearerUser(req);
    if (!user) return sendJson(res, 401, {{"error", "登录已过期，请重新登录"}});
    const std::string& email = *user;
    if (resource == "logout") {
      tokens.erase(req.get_header_value("Authorization").substr(7));
      return sendJson(res, 200, json::object());
    }
    if (resource == "state") {
      return sendJson(res, 200,
                      {{"nodes", nodes()},
                       {"subscription", "/new-service/sub/" + crypto::hmacSha256Hex("sub", email).substr(0, 24)},
                       {"balance", balances[email]},
                       {"server_time", nowSeconds()},
                       {"entitlement", entitlementJson(email)},
                       {"features", {{"traffic_billing", true}}},
                       {"traffic_billing", {{"charged_micro_usd", 0}, {"used_bytes", 0}}},
                       {"price", price()}});
    }
    if (resource == "quote") {
      std::string mode = body.value("mode", "flex");
      int64_t hours = body.contains("hours") && body["hours"].is_number() ? body["hours"].get<int64_t>() : 24;
      std::string id = "q-" + randomHex(6);
      json q = {{"id", id},
                {"mode", mode},
                {"hours", hours},
                {"amount", mode == "flex" ? 0 : reservedPrice(hours) + quoteDelta},
                {"flex_rate", kFlexPerHour + (mode == "flex" ? quoteDelta : 0)},
                {"flex_billing", "hourly_prepaid"},
                {"fx", {{"cny_per_usd", 7.2}, {"date", "2026-12-01"}}}};
      quotes[id] = q;
      return sendJson(res, 200, q);
    }
    if (resource == "orders") {
      std::string key = body.value("request_key", "");
      if (key.empty()) return sendJson(res, 400, {{"error", "缺少 request_key"}});
      if (auto it = orders.find(key); it != orders.end()) return sendJson(res, 200, it->second);
      auto q = quotes.find(body.value("quote_id", ""));
      if (q == quotes.end()) return sendJson(res, 400, {{"error", "报价已失效，请重新选择"}});
      if (auto& cur = entitlements[email]; cur && stateOf(*cur) != "stopped" && stateOf(*cur) != "expired") {
        return sendJson(res, 400, {{"error", "已有进行中的授权"}});
      }
      int64_t amount = q->second["amount"].get<int64_t>();
      if (balances[email] < amount) return sendJson(res, 400, {{"error", "余额不足"}});
      balances[email] -= amount;
      Entitlement e;
      e.id = "e-" + randomHex(6);
      e.mode = q->second["mode"];
      e.hours = q->second["hours"];
      e.billingUnit = body.value("billing_unit", "elapsed");
      e.started = nowSeconds();
      e.expires = e.mode == "flex" ? 0 : e.started + e.hours * 3600;
      e.charged = amount;
      e.activeAtMs = nowMs() + 1500;
      entitlements[email] = e;
      json answer = {{"entitlement", {{"id", e.id}, {"state", "pending"}}}};
      orders[key] = answer;
      return sendJson(res, 200, answer);
    }
    if (resource == "stop") {
      if (auto& cur = entitlements[email]; cur && !cur->stoppedAtMs) cur->stoppedAtMs = nowMs() + 1000;
      return sendJson(res, 200, json::object());
    }
    if (resource == "connection") {
      auto& cur = entitlements[email];
      if (!cur || stateOf(*cur) != "active") return sendJson(res, 403, {{"error", "没有可用的使用时间，请先开通"}});
      if (leasesExpire) return sendJson(res, 403, {{"error", "租约已结束"}});
      std::string nodeID = body.value("node_id", ""), protocol = body.value("protocol", "");
      if (protocol != "reality" && protocol != "hysteria2") return sendJson(res, 400, {{"error", "不支持的协议"}});
      json node;
      for (const auto& n : nodes()) {
        if (n["id"] == nodeID) node = n;
      }
      if (node.is_null()) return sendJson(res, 404, {{"error", "节点不存在"}});
      if (node["status"] != "ready") return sendJson(res, 409, {{"error", "节点暂不可用"}});
      if (!o.line || !o.line->running()) return sendJson(res, 503, {{"error", "线路暂时不可用"}});
      if (failingNodes.count(nodeID)) return sendJson(res, 503, {{"error", "节点配置暂不可用"}});
      std::string chosen = sni.count(nodeID) ? sni[nodeID] : "line.velmora.test";
      // A refused SNI is modelled as a name the line does not serve: the core meets the
      // camouflage site and its handshake fails as it would against a line that drops that SNI.
      std::string serverName = refusedSNIs.count(chosen) ? "refused.invalid" : chosen;
      int delay = nodeDelayMs.count(nodeID) ? nodeDelayMs[nodeID] : 0;
      json answer = {{"config", connectionConfig(protocol, serverName)},
                     {"lease_until", nowSeconds() + leaseSeconds},
                     {"node", node["name"]},
                     {"node_id", nodeID}};
      if (delay > 0) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        lock.lock();
      }
      return sendJson(res, 200, answer);
    }
    if (resource == "sni/options") {
      std::string nodeID = body.value("node_id", "");
      std::string current = sni.count(nodeID) ? sni[nodeID] : "line.velmora.test";
      return sendJson(res, 200,
                      {{"options", json::array({json{{"sni", "line.velmora.test"}, {"group", "default"}, {"label", "默认"}},
                                                json{{"sni", "cdn.velmora.test"}, {"group", "cdn"}, {"label", "备用"}}})},
                       {"current", current}});
    }
    if (resource == "sni/select") {
      sni[body.value("node_id", "")] = body.value("sni", "");
      return sendJson(res, 200, json::object());
    }
    if (account.service(resource, email, body, res)) return;
    if (resource == "subscription/reset") return sendJson(res, 200, json::object());
    if (resource == "diagnostics") {
      std::string key = body.value("request_key", "");
      if (auto it = diagnostics.find(key); !key.empty() && it != diagnostics.end()) return sendJson(res, 200, it->second);
      json answer = {{"ok", true}, {"report", {{"id", randomHex(16)}}}};
      if (!key.empty()) diagnostics[key] = answer;
      return sendJson(res, 200, answer);
    }
    sendJson(res, 404, {{"error", "未知资源"}});
  }

  void site(const std::string& path, const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (siteDown) return sendJson(res, 503, {{"success", false}, {"message", "账户站点维护中"}});
    if (path == "/api/health") return sendJson(res, 200, {{"ok", true}});
    if (path == "/api/auth/desktop-login") {
      auto body = parseJson(req.body).value_or(json::object());
      if (!body.is_object()) return sendJson(res, 400, {{"success", false}, {"message", "请求无效"}});
      std::string email = body.value("email", ""), password = body.value("password", ""), ts = body.value("ts", "");
      std::string want = crypto::hmacSha256Hex(o.loginSecret, email + "|" + password + "|" + ts);
      int64_t t = 0;
      try {
        t = std::stoll(ts);
      } catch (...) {
      }
      if (body.value("sig", "") != want || std::llabs(nowSeconds() - t) > 300 || body.value("device_id", "").empty()) {
        return sendJson(res, 403, {{"success", false}, {"message", "签名无效"}});
      }
      auto it = passwords.find(email);
      if (it == passwords.end() || it->second != password) return sendJson(res, 401, {{"success", false}, {"message", "邮箱或密码错误"}});
      std::string session = randomHex(16);
      sessions[session] = email;
      res.set_header("Set-Cookie", "vlm_session=" + session + "; Path=/; HttpOnly; Secure");
      return sendJson(res, 200, {{"success", true}, {"token", "site-" + session.substr(0, 8)}, {"user", {{"email", email}}}});
    }
    if (path == "/api/auth/antibot-config") return sendJson(res, 200, account.antibotConfig());
    if (path == "/api/auth/smart-challenge") {
      return sendJson(res, 200, {{"success", true},
                                 {"challenge", {{"challenge_id", "c-" + randomHex(4)}, {"question_zh", "哪一个是水果？"}, {"options_zh", {"苹果", "汽车", "石头"}}}}});
    }
    if (path == "/api/auth/captcha-image") {
      res.set_header("Set-Cookie", "vlm_captcha=" + randomHex(4) + "; Path=/; HttpOnly; Secure");
      // A 1x1 PNG is enough for the page to show an image.
      static const unsigned char png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
                                          0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4,
                                          0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xff, 0xff, 0x3f,
                                          0x00, 0x05, 0xfe, 0x02, 0xfe, 0xa7, 0x35, 0x81, 0x84, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e,
                                          0x44, 0xae, 0x42, 0x60, 0x82};
      res.set_content(std::string(reinterpret_cast<const char*>(png), sizeof png), "image/png");
      return;
    }
    auto user = sessionUser(req);
    if (!user) return sendJson(res, 401, {{"success", false}, {"message", "请先登录"}});
    if (account.site(path, *user, req, res)) return;
    if (path == "/api/profile/change-password") {
      auto body = parseJson(req.body).value_or(json::object());
      if (!body.is_object() || body.value("old_password", "") != passwords[*user]) {
        return sendJson(res, 200, {{"success", false}, {"message", "原密码错误"}});
      }
      std::string next = body.value("new_password", "");
      if (next.size() < 8) return sendJson(res, 200, {{"success", false}, {"message", "新密码至少 8 位"}});
      passwords[*user] = next;
      return sendJson(res, 200, {{"success", true}, {"message", "密码已修改"}});
    }
    if (path == "/api/billing/balance") {
      int64_t micro = balances[*user];
      return sendJson(res, 200, {{"success", true}, {"balance", {{"amount", fmt::format("{:.4f}", micro / 1e6)}, {"currency", "USD"}}}});
    }
    sendJson(res, 404, {{"success", false}, {"message", "未找到"}});
  }

  // Update feeds and packages on the three allowed hosts (and the code site's attachment host).
  bool updateRoute(const std::string& host, const std::string& path, httplib::Response& res) {
    std::string version, mode;
    int delay = 0;
    size_t size = 0;
    {
      std::lock_guard lock(mu);
      version = updateVersion;
      mode = updateMode;
      delay = updateDelayMs;
      size = updateSize;
    }
    const std::string file = "velmora-" + version + "-amd64.deb";
    auto feed = [&](const std::string& url) {
      if (version.empty()) return sendJson(res, 404, {{"error", "no update"}});
      sendJson(res, 200, {{"pc", {{"version", version}, {"url", "https://api.velmora.test/apps/velmora-" + version + "-setup.exe"}}},
                          {"linux", {{"version", version}, {"url", url}}}});
    };
    if (host == "code.velmora.test" && path == "/velmora/client/raw/master/update.json") {
      feed("https://code.velmora.test/velmora/client/releases/download/v1.0/" + file);
      return true;
    }
    if (host == "bucket.velmora.test" && path == "/velmora/update.json") {
      feed("https://bucket.velmora.test/velmora/" + file);
      return true;
    }
    if (host == "api.velmora.test" && path == "/api/client/check-update") {
      feed("https://api.velmora.test/apps/" + file);
      return true;
    }
    if (version.empty()) return false;
    if (host == "code.velmora.test" && path == "/velmora/client/releases/download/v1.0/" + file) {
      res.set_redirect("https://objects.velmora.test/releases/" + file);
      return true;
    }
    bool package = (host == "objects.velmora.test" && path == "/releases/" + file) ||
                   (host == "bucket.velmora.test" && path == "/velmora/" + file) ||
                   (host == "api.velmora.test" && path == "/apps/" + file);
    if (!package) return false;
    if (mode == "error") {
      res.status = 500;
      return true;
    }
    // A package made up on the spot: a Debian archive's first member, then filler. Streamed
    // in blocks, so even the oversized one is never held in memory.
    auto block = [mode](size_t offset, size_t n) {
      std::string b(n, 'v');
      static const std::string head = std::string("!<arch>\n") + "debian-binary   1700000000  0     0     100644  4         `\n2.0\n";
      if (mode != "broken") {
        for (size_t i = offset; i < head.size() && i < offset + n; ++i) b[i - offset] = head[i];
      }
      return b;
    };
    if (mode == "huge") {
      auto sent = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("application/octet-stream", [sent, block](size_t, httplib::DataSink& sink) {
        const size_t total = (128u << 20) + 1;
        if (*sent >= total) {
          sink.done();
          return true;
        }
        size_t n = std::min<size_t>(1u << 20, total - *sent);
        std::string b = block(*sent, n);
        *sent += n;
        return sink.write(b.data(), b.size());
      });
      return true;
    }
    res.set_content_provider(size, "application/vnd.debian.binary-package",
                             [mode, delay, size, block](size_t offset, size_t, httplib::DataSink& sink) {
                               if (mode == "short" && offset >= size / 2) return false;  // the connection breaks
                               if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                               size_t n = std::min<size_t>(64 * 1024, size - offset);
                               std::string b = block(offset, n);
                               return sink.write(b.data(), b.size());
                             });
    return true;
  }

  void coreFile(httplib::Response& res) {
    std::string mode;
    {
      std::lock_guard lock(mu);
      mode = coreDownload;
    }
    Result<std::string> bytes = fail("no core");
    if (!o.coreFile.empty()) bytes = files::readAll(o.coreFile, 512u << 20);
    if (!bytes) {
      res.status = 404;
      return;
    }
    if (mode == "short") bytes->resize(std::min<size_t>(bytes->size(), 512 * 1024));
    if (mode == "wrong" && !bytes->empty()) bytes->back() = static_cast<char>(bytes->back() ^ 0x5a);
    res.set_content(std::move(*bytes), "application/octet-stream");
  }

  void admin(const std::string& path, const httplib::Request& req, httplib::Response& res) {
    auto body = parseJson(req.body).value_or(json::object());
    if (!body.is_object()) body = json::object();
    if (path == "/__sandbox/line") {
      bool run = body.value("running", true);
      if (!o.line) return sendJson(res, 409, {{"ok", false}, {"error", "no line"}});
      if (run) {
        auto r = o.line->start();
        return sendJson(res, r ? 200 : 500, {{"ok", bool(r)}, {"error", r ? "" : r.error().text}});
      }
      o.line->stop();
      return sendJson(res, 200, {{"ok", true}});
    }
    // What the line probe meets: "sni", "tls", "tcp", "proxy", or "" for a healthy line.
    if (path == "/__sandbox/line-fault") {
      if (!o.line) return sendJson(res, 409, {{"ok", false}, {"error", "no line"}});
      auto r = o.line->setFault(body.value("fault", ""));
      return sendJson(res, r ? 200 : 400,
                      {{"ok", bool(r)}, {"error", r ? "" : r.error().text}, {"port", o.line->port()}, {"uuid", o.line->uuid()},
                       {"public_key", o.line->reality().publicKey}, {"short_id", o.line->reality().shortIdHex}});
    }
    if (path == "/__sandbox/clear" && o.line) (void)o.line->setFault("");
    std::lock_guard lock(mu);
    if (path == "/__sandbox/fault") {
      Fault f;
      f.host = body.value("host", "*");
      f.path = body.value("path", "*");
      f.status = body.value("status", 0);
      if (body.contains("body") && body["body"].is_string()) f.body = body["body"].get<std::string>();
      f.hangMs = body.value("hang_ms", 0);
      f.oversize = body.value("oversize", 0);
      f.redirect = body.value("redirect", "");
      f.malformed = body.value("malformed", false);
      f.remaining = body.value("times", -1);
      faults.insert(faults.begin(), f);
      return sendJson(res, 200, {{"ok", true}});
    }
    if (account.admin(path, body, res)) return;
    if (path == "/__sandbox/clear") {
      account.reset();
      faults.clear();
      leasesExpire = false;
      leaseSeconds = kLeaseSeconds;
      siteDown = false;
      tiersOnly = false;
      quoteDelta = 0;
      nodeDelayMs.clear();
      failingNodes.clear();
      refusedSNIs.clear();
      coreDownload = "good";
      updateVersion.clear();
      updateMode = "good";
      updateDelayMs = 0;
      return sendJson(res, 200, {{"ok", true}});
    }
    if (path == "/__sandbox/expire-leases") {
      leasesExpire = body.value("expire", true);
      return sendJson(res, 200, {{"ok", true}});
    }
    if (path == "/__sandbox/lease") {
      // Short leases let a test see a connection end without waiting a minute.
      int64_t seconds = body.value("seconds", kLeaseSeconds);
      if (seconds < 1 || seconds > 86'400) return sendJson(res, 400, {{"ok", false}, {"error", "seconds out of range"}});
      leaseSeconds = seconds;
      return sendJson(res, 200, {{"ok", true}});
    }
    if (path == "/__sandbox/site") {
      siteDown = body.value("down", true);
      return sendJson(res, 200, {{"ok", true}});
    }
    if (path == "/__sandbox/price") {
      tiersOnly = body.value("table", "anchors") == "tiers";
      quoteDelta = body.value("quote_delta", int64_t(0));
      return sendJson(res, 200, {{"ok", true}, {"price", price()}});
    }
    if (path == "/__sandbox/node") {
      std::string id = body.value("id", "");
      nodeDelayMs[id] = body.value("delay_ms", 0);
      if (body.value("fail", false)) failingNodes.insert(id);
      else failingNodes.erase(id);
      return sendJson(res, 200, {{"ok", true}});
    }
    if (path == "/__sandbox/sni") {
      std::string name = body.value("sni", "");
      if (body.value("refuse", true)) refusedSNIs.insert(name);
      else refusedSNIs.erase(name);
      return sendJson(res, 200, {{"ok", true}});
    }
    if (path == "/__sandbox/update") {
      updateVersion = body.value("version", "");
      updateMode = body.value("mode", "good");
      updateDelayMs = body.value("delay_ms", 0);
      updateSize = body.value("size", size_t(2u << 20));
      return sendJson(res, 200, {{"ok", true}});
    }
    if (path == "/__sandbox/core-download") {
      coreDownload = body.value("mode", "good");
      return sendJson(res, 200, {{"ok", true}});
    }
    if (path == "/__sandbox/revoke") {
      // Every signed-in session ends: later service calls answer 401.
      tokens.clear();
      return sendJson(res, 200, {{"ok", true}});
    }
    if (path == "/__sandbox/grant") {
      std::string email = body.value("email", kDemoEmail);
      Entitlement e;
      e.id = "e-" + randomHex(6);
      e.mode = "flex";
      e.billingUnit = "hourly_prepaid";
      e.started = nowSeconds();
      entitlements[email] = e;
      return sendJson(res, 200, {{"ok", true}, {"entitlement", entitlementJson(email)}});
    }
    if (path == "/__sandbox/hits") {
      std::string key = body.value("host", "") + " " + body.value("path", "");
      return sendJson(res, 200, {{"count", hits[key]}});
    }
    sendJson(res, 404, {{"ok", false}, {"error", "unknown admin path"}});
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    const std::string host = hostOf(req);
    const std::string& path = req.path;
    if (host == "admin.velmora.test") return admin(path, req, res);
    if (applyFault(req, res)) return;
    if (host == "check.velmora.test" || path == "/generate_204") {
      if (path == "/generate_204") {
        res.status = 204;
        return;
      }
    }
    if (account.open(host, path, req, res)) return;
    if (host == "code.velmora.test" || host == "bucket.velmora.test" || host == "objects.velmora.test" ||
        path == "/api/client/check-update" || path.starts_with("/apps/")) {
      if (updateRoute(host, path, res)) return;
    }
    if (host == "lists.velmora.test") {
      if (path == "/roots/url.txt" || path == "/bucket/url.txt") return res.set_content("api2.velmora.test|api3.velmora.test", "text/plain");
      if (path == "/roots/domains.txt" || path == "/bucket/domains.txt") {
        return res.set_content("https://api.velmora.test|https://api2.velmora.test", "text/plain");
      }
      return sendJson(res, 404, {{"error", "not found"}});
    }
    if (path == "/down/deps/velmora-new-core-linux-amd64") return coreFile(res);
    if (path == "/new-service/health") return sendJson(res, 200, {{"ok", true}, {"environment", "isolated-test"}});
    if (path.starts_with("/new-service/api/")) return service(path.substr(17), req, res);
    if (path.starts_with("/api/") || path == "/health") return site(path == "/health" ? "/api/health" : path, req, res);
    if (path == "/") return res.set_content("<!doctype html><title>Velmora sandbox</title><p>Velmora 沙盒账户站点</p>", "text/html; charset=utf-8");
    res.status = 404;
    res.set_content("<!doctype html><title>404</title>", "text/html");
  }
};

Provider::Provider(ProviderOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->dispatch(req, res); };
  impl_->http.Get(".*", handler);
  impl_->http.Post(".*", handler);
  impl_->http.new_task_queue = [] { return new httplib::ThreadPool(32); };
}

Provider::~Provider() { stop(); }

Result<int> Provider::start() {
  auto& i = *impl_;
  if (i.o.port == 0) {
    i.port = i.http.bind_to_any_port(i.o.listenHost);
    if (i.port <= 0) return fail("cannot listen on " + i.o.listenHost);
  } else {
    if (!i.http.bind_to_port(i.o.listenHost, i.o.port)) return fail(fmt::format("cannot listen on {}:{}", i.o.listenHost, i.o.port));
    i.port = i.o.port;
  }
  i.thread = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!i.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return i.port;
}

void Provider::stop() {
  if (impl_->thread.joinable()) {
    impl_->http.stop();
    impl_->thread.join();
  }
}

int Provider::port() const { return impl_->port; }

std::string Provider::clientSettings() const {
  const auto& i = *impl_;
  json connectTo = json::object();
  for (const char* name : kNames) connectTo[fmt::format("{}.velmora.test:443", name)] = fmt::format("{}:{}", i.o.listenHost, i.port);
  ordered_json s = ordered_json::object();
  s["service_root"] = "https://api.velmora.test";
  s["fallback_roots"] = {"https://api2.velmora.test", "https://api3.velmora.test"};
  s["root_list_urls"] = {"https://lists.velmora.test/roots/url.txt", "https://lists.velmora.test/bucket/url.txt"};
  s["domain_list_urls"] = {"https://lists.velmora.test/roots/domains.txt", "https://lists.velmora.test/bucket/domains.txt"};
  s["device_id"] = i.o.deviceID;
  s["login_secret"] = i.o.loginSecret;
  s["extra_ca_file"] = i.o.pki.caCert;
  s["connect_to"] = connectTo;
  s["update_code_host"] = "code.velmora.test";
  s["update_repository"] = "velmora/client";
  s["update_bucket_host"] = "bucket.velmora.test";
  s["update_attachment_host"] = "objects.velmora.test";
  // Check pages answer here; through the line the name resolves to this machine only.
  s["tunnel_check_url"] = fmt::format("https://check.velmora.test:{}/generate_204", i.port);
  s["probe_check_url"] = fmt::format("https://check.velmora.test:{}/generate_204?probe", i.port);
  // Tests and the demo never touch the desktop's own proxy settings.
  s["system_proxy"] = "file";
  return s.dump(2);
}

}  // namespace vlm::sandbox
