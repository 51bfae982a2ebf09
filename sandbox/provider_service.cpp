// The service API the client calls (/new-service/api/...) and the account site (/api/...):
// sign-in, state, prices and orders, leases with their line configuration, SNI choices.
#include "sandbox/provider_impl.hpp"

namespace vlm::sandbox {

// Callers must hold `mu`, since this reads `tokens` without locking. A missing header, another
// scheme and an unknown token all give nullopt, so `service` answers them alike. The e-mail is
// returned as a copy.
std::optional<std::string> Provider::Impl::bearerUser(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  auto it = tokens.find(auth.substr(7));
  if (it == tokens.end()) return std::nullopt;
  return it->second;
}

// Also needs `mu` held. The value starts 12 characters after the match, the length of
// "vlm_session=", and runs to the next semicolon or the end. In "a=1; vlm_session=ab12; b=2" the
// name is at 5 and the semicolon at 21, so the length is 21 - 5 - 12 = 4 and the value "ab12".
std::optional<std::string> Provider::Impl::sessionUser(const httplib::Request& req) {
  std::string cookies = req.get_header_value("Cookie");
  size_t pos = cookies.find("vlm_session=");
  if (pos == std::string::npos) return std::nullopt;
  std::string value = cookies.substr(pos + 12, cookies.find(';', pos) == std::string::npos ? std::string::npos
                                                                                            : cookies.find(';', pos) - pos - 12);
  auto it = sessions.find(value);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

// A fixed list covering the cases a client must handle: only "ready" nodes get a connection, so
// sg-1 and us-1 lead to a 409, and us-fast is the one billed by traffic.
json Provider::Impl::nodes() {
  auto node = [&](const char* id, const char* name, const char* status, const char* fee, const char* load, const char* color) {
    json n = {{"id", id},
              {"name", name},
              {"status", status},
              {"authorized", true},
              {"fee_type", fee},
              {"traffic_billing_enabled", std::string(fee) != "included"},
              {"bandwidth_load", {{"name", load}, {"color", color}}}};
    // Included nodes lack this key altogether rather than carrying a zero rate.
    if (std::string(fee) != "included") n["traffic_rate_micro_usd_per_gib"] = 500000;
    return n;
  };
  return json::array({node("hk-1", "香港 01", "ready", "included", "空闲", "#16a34a"),
                      node("jp-1", "日本 01", "ready", "included", "繁忙", "#f59e0b"),
                      node("sg-1", "新加坡 01", "maintenance", "included", "空闲", "#16a34a"),
                      node("us-1", "美国 01", "offline", "included", "空闲", "#16a34a"),
                      node("us-fast", "美国 高速", "ready", "metered", "空闲", "#16a34a")});
}

// The result is JSON null when the user has nothing. Both tests are needed, because
// `entitlements[email]` in `service` leaves an empty optional behind for users who never ordered.
// The state is worked out from the clock at each call and is not stored.
json Provider::Impl::entitlementJson(const std::string& email) {
  auto it = entitlements.find(email);
  if (it == entitlements.end() || !it->second) return nullptr;
  const Entitlement& e = *it->second;
  return json{{"id", e.id},         {"state", stateOf(e)},   {"mode", e.mode},       {"hours", e.hours},
              {"billing_unit", e.billingUnit}, {"started", e.started}, {"expires", e.expires}, {"charged", e.charged}};
}

json Provider::Impl::price() {
  json p{{"flex", kFlexPerHour}, {"flex_billing", "hourly_prepaid"}, {"fx", {{"cny_per_usd", 7.2}, {"date", "2026-12-01"}}}};
  // `priceTable` picks its rows by the same switch, so the key and the shape of the rows change
  // together.
  p[tiersOnly ? "tiers" : "anchors"] = priceTable();
  return p;
}

// Builds a whole core configuration: one local inbound and one outbound to the sandbox line.
// Without a line the port is 0 and the keys are empty; the connection request refuses before it
// gets that far.
json Provider::Impl::connectionConfig(const std::string& protocol, const std::string& serverName) {
  json inbound = {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 20880}};
  json outbound;
  std::vector<std::string> pemLines;
  std::string line;
  // The certificate goes into the configuration as an array of lines, so the PEM text is split
  // here and blank lines are dropped.
  for (char c : o.pki.caPem) {
    if (c == '\n') {
      if (!line.empty()) pemLines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // Keeps a last line that has no newline after it.
  if (!line.empty()) pemLines.push_back(line);
  if (protocol == "hysteria2") {
    // A password per lease, as the service hands them out.
    const std::string password = randomHex(16);
    // The line is told the password before the client receives it, so the client can use it at
    // once.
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

// Answers one service request under `mu`. Login comes first because it is the one resource that
// needs no token; the order of the checks in each branch decides which error a client sees when
// several apply.
void Provider::Impl::service(const std::string& resource, const httplib::Request& req, httplib::Response& res) {
  auto body = parseJson(req.body).value_or(json::object());
  // `value()` throws on anything but an object, so an array or a bare number counts as an empty
  // object and the defaults below apply.
  if (!body.is_object()) body = json::object();
  // A unique_lock, because the connection branch lets go of the mutex during its delay.
  std::unique_lock lock(mu);
  if (resource == "login") {
    std::string email = body.value("email", ""), password = body.value("password", "");
    auto it = passwords.find(email);
    if (it == passwords.end() || it->second != password) return sendJson(res, 401, {{"error", "邮箱或密码错误"}});
    std::string token = randomHex(16);
    // Earlier tokens stay valid, so one user can be signed in several times at once.
    tokens[token] = email;
    return sendJson(res, 200, {{"token", token}, {"email", email}});
  }
  auto user = bearerUser(req);
  if (!user) return sendJson(res, 401, {{"error", "登录已过期，请重新登录"}});
  // Refers to the local copy in `user`, so it outlives the token that logout erases.
  const std::string& email = *user;
  if (resource == "logout") {
    // `bearerUser` has already found the "Bearer " prefix, so cutting 7 characters cannot run past
    // the end.
    tokens.erase(req.get_header_value("Authorization").substr(7));
    return sendJson(res, 200, json::object());
  }
  // The subscription path is derived from the e-mail alone, so it is the same in each answer for a
  // user.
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
    // Missing or non-numeric hours become 24.
    int64_t hours = body.contains("hours") && body["hours"].is_number() ? body["hours"].get<int64_t>() : 24;
    std::string id = "q-" + randomHex(6);
    // `quoteDelta` lands on the figure that matters for the mode. With a delta of 500, a flex
    // quote has amount 0 and rate 100500, while 24 reserved hours at the anchor price of 2000000
    // are quoted at 2000500.
    json q = {{"id", id},
              {"mode", mode},
              {"hours", hours},
              {"amount", mode == "flex" ? 0 : reservedPrice(hours) + quoteDelta},
              {"flex_rate", kFlexPerHour + (mode == "flex" ? quoteDelta : 0)},
              {"flex_billing", "hourly_prepaid"},
              {"fx", {{"cny_per_usd", 7.2}, {"date", "2026-12-01"}}}};
    // Kept so that the order charges the quoted amount, even if the price switches change in
    // between.
    quotes[id] = q;
    return sendJson(res, 200, q);
  }
  if (resource == "orders") {
    std::string key = body.value("request_key", "");
    if (key.empty()) return sendJson(res, 400, {{"error", "缺少 request_key"}});
    // A repeated request_key gets the first answer back before any other check, so a retry is
    // never charged twice. Refusals are not stored, so the same key can be tried again after one.
    if (auto it = orders.find(key); it != orders.end()) return sendJson(res, 200, it->second);
    auto q = quotes.find(body.value("quote_id", ""));
    if (q == quotes.end()) return sendJson(res, 400, {{"error", "报价已失效，请重新选择"}});
    // Pending, active and stopping entitlements all block a new order. The lookup creates an empty
    // entry for a first-time buyer, hence the test of `cur`.
    if (auto& cur = entitlements[email]; cur && stateOf(*cur) != "stopped" && stateOf(*cur) != "expired") {
      return sendJson(res, 400, {{"error", "已有进行中的授权"}});
    }
    int64_t amount = q->second["amount"].get<int64_t>();
    // Nothing has been changed up to here, so each refusal leaves the balance and the entitlement
    // as they were.
    if (balances[email] < amount) return sendJson(res, 400, {{"error", "余额不足"}});
    balances[email] -= amount;
    Entitlement e;
    e.id = "e-" + randomHex(6);
    e.mode = q->second["mode"];
    e.hours = q->second["hours"];
    e.billingUnit = body.value("billing_unit", "elapsed");
    e.started = nowSeconds();
    // Flex has no end, and `stateOf` reads 0 as that. Reserved time counts from the order, not
    // from activation: 24 hours end 86400 seconds after `started`.
    e.expires = e.mode == "flex" ? 0 : e.started + e.hours * 3600;
    e.charged = amount;
    // For 1.5 seconds the entitlement is pending and connection requests get a 403, so a client
    // has to poll the state.
    e.activeAtMs = nowMs() + 1500;
    entitlements[email] = e;
    json answer = {{"entitlement", {{"id", e.id}, {"state", "pending"}}}};
    orders[key] = answer;
    return sendJson(res, 200, answer);
  }
  if (resource == "stop") {
    // Only the first stop sets the time; repeating it does not prolong the one second of
    // "stopping". Stopping with no entitlement also answers 200.
    if (auto& cur = entitlements[email]; cur && !cur->stoppedAtMs) cur->stoppedAtMs = nowMs() + 1000;
    return sendJson(res, 200, json::object());
  }
  if (resource == "connection") {
    auto& cur = entitlements[email];
    if (!cur || stateOf(*cur) != "active") return sendJson(res, 403, {{"error", "没有可用的使用时间，请先开通"}});
    if (leasesExpire) return sendJson(res, 403, {{"error", "租约已结束"}});
    std::string nodeID = body.value("node_id", ""), protocol = body.value("protocol", "");
    if (protocol != "reality" && protocol != "hysteria2") return sendJson(res, 400, {{"error", "不支持的协议"}});
    // Stays null unless the id is found. It is a copy, as the list from `nodes()` is gone after
    // the loop.
    json node;
    for (const auto& n : nodes()) {
      if (n["id"] == nodeID) node = n;
    }
    if (node.is_null()) return sendJson(res, 404, {{"error", "节点不存在"}});
    if (node["status"] != "ready") return sendJson(res, 409, {{"error", "节点暂不可用"}});
    if (!o.line || !o.line->running()) return sendJson(res, 503, {{"error", "线路暂时不可用"}});
    if (failingNodes.count(nodeID)) return sendJson(res, 503, {{"error", "节点配置暂不可用"}});
    // The choice is kept per node, not per user, so it applies to whoever connects to that node.
    std::string chosen = sni.count(nodeID) ? sni[nodeID] : "line.velmora.test";
    // A refused SNI is modelled as a name the line does not serve: the core meets the
    // camouflage site and its handshake fails as it would against a line that drops that SNI.
    std::string serverName = refusedSNIs.count(chosen) ? "refused.invalid" : chosen;
    int delay = nodeDelayMs.count(nodeID) ? nodeDelayMs[nodeID] : 0;
    // Built before the delay, so the wait uses up lease time: with a 60 second lease and a delay
    // of 5000 ms, about 55 seconds are left on arrival.
    json answer = {{"config", connectionConfig(protocol, serverName)},
                   {"lease_until", nowSeconds() + leaseSeconds},
                   {"node", node["name"]},
                   {"node_id", nodeID}};
    if (delay > 0) {
      // Other worker threads can go on serving during the sleep. The answer is already complete in
      // a local, so state changed meanwhile does not affect it.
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
    // Read when the next connection is answered; configurations already handed out keep their
    // name.
    sni[body.value("node_id", "")] = body.value("sni", "");
    return sendJson(res, 200, json::object());
  }
  // Runs with `mu` held and returns true once it has answered; otherwise the request goes on to
  // the branches below.
  if (account.service(resource, email, body, res)) return;
  if (resource == "subscription/reset") return sendJson(res, 200, json::object());
  if (resource == "diagnostics") {
    std::string key = body.value("request_key", "");
    // An empty key is neither looked up nor stored, so such requests get a new report id each
    // time, while a repeated key gets its first report back.
    if (auto it = diagnostics.find(key); !key.empty() && it != diagnostics.end()) return sendJson(res, 200, it->second);
    json answer = {{"ok", true}, {"report", {{"id", randomHex(16)}}}};
    if (!key.empty()) diagnostics[key] = answer;
    return sendJson(res, 200, answer);
  }
  sendJson(res, 404, {{"error", "未知资源"}});
}

// Holds `mu` throughout. The paths above the session check are those a visitor needs before
// signing in. `siteDown` is tested before them, so even the health check then answers 503.
void Provider::Impl::site(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu);
  if (siteDown) return sendJson(res, 503, {{"success", false}, {"message", "账户站点维护中"}});
  if (path == "/api/health") return sendJson(res, 200, {{"ok", true}});
  if (path == "/api/auth/desktop-login") {
    auto body = parseJson(req.body).value_or(json::object());
    if (!body.is_object()) return sendJson(res, 400, {{"success", false}, {"message", "请求无效"}});
    std::string email = body.value("email", ""), password = body.value("password", ""), ts = body.value("ts", "");
    // Must be joined exactly as the client signs it: e-mail, password and timestamp with bars
    // between.
    std::string want = crypto::hmacSha256Hex(o.loginSecret, email + "|" + password + "|" + ts);
    int64_t t = 0;
    try {
      // Text that is no number throws and leaves `t` at 0, which the time window below then
      // refuses.
      t = std::stoll(ts);
    } catch (...) {
    }
    // The timestamp may be up to 300 seconds off in either direction, 300 itself included. This
    // comes before the password check, so a bad signature gives 403 even with a wrong password.
    if (body.value("sig", "") != want || std::llabs(nowSeconds() - t) > 300 || body.value("device_id", "").empty()) {
      return sendJson(res, 403, {{"success", false}, {"message", "签名无效"}});
    }
    auto it = passwords.find(email);
    if (it == passwords.end() || it->second != password) return sendJson(res, 401, {{"success", false}, {"message", "邮箱或密码错误"}});
    std::string session = randomHex(16);
    // `sessionUser` looks up this full value from the cookie; the shorter token in the body is not
    // a key here.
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
    // The length is passed explicitly because the image contains zero bytes, at which a plain C
    // string would end.
    res.set_content(std::string(reinterpret_cast<const char*>(png), sizeof png), "image/png");
    return;
  }
  auto user = sessionUser(req);
  if (!user) return sendJson(res, 401, {{"success", false}, {"message", "请先登录"}});
  if (account.site(path, *user, req, res)) return;
  if (path == "/api/profile/change-password") {
    auto body = parseJson(req.body).value_or(json::object());
    // Refusals here answer 200 with success false, so the caller must read the body, not the
    // status.
    if (!body.is_object() || body.value("old_password", "") != passwords[*user]) {
      return sendJson(res, 200, {{"success", false}, {"message", "原密码错误"}});
    }
    std::string next = body.value("new_password", "");
    if (next.size() < 8) return sendJson(res, 200, {{"success", false}, {"message", "新密码至少 8 位"}});
    // The service login reads the same map, so the new password applies to both sign-ins.
    passwords[*user] = next;
    return sendJson(res, 200, {{"success", true}, {"message", "密码已修改"}});
  }
  if (path == "/api/billing/balance") {
    // Balances are in millionths of a dollar, shared with the service API: 50000000 is shown as
    // "50.0000".
    int64_t micro = balances[*user];
    return sendJson(res, 200, {{"success", true}, {"balance", {{"amount", fmt::format("{:.4f}", micro / 1e6)}, {"currency", "USD"}}}});
  }
  sendJson(res, 404, {{"success", false}, {"message", "未找到"}});
}

}  // namespace vlm::sandbox
