// The fault switches tests drive through admin.velmora.test: answers, hangs, oversize and
// malformed bodies, redirects, the line and its faults, lease and price behaviour.
#include "sandbox/provider_impl.hpp"

namespace vlm::sandbox {

// Applies a matching fault; true when it answered the request.
bool Provider::Impl::applyFault(const httplib::Request& req, httplib::Response& res) {
  // The matching fault is copied under the lock and played after it is released, so a long hang
  // does not hold up other requests that need mu.
  Fault f;
  {
    std::lock_guard lock(mu);
    std::string host = hostOf(req);
    // Counted before matching, so answered, delayed and untouched requests all show up. The key is
    // host, space, path, as /__sandbox/hits builds it.
    ++hits[host + " " + req.path];
    // The first match wins, and new faults are put in front, so the latest one overrides older
    // ones. A used-up fault stays in the list but is skipped at 0.
    auto it = std::find_if(faults.begin(), faults.end(), [&](const Fault& x) {
      return (x.host == "*" || x.host == host) && (x.path == "*" || x.path == req.path) && x.remaining != 0;
    });
    if (it == faults.end()) return false;
    f = *it;
    // With times 2 the count goes 2, 1, 0 and the third request passes. The default -1 is never
    // lowered, so that fault lasts until a clear.
    if (it->remaining > 0) --it->remaining;
  }
  // The delay combines with any answer below. Of the answers only one is given: redirect before
  // oversize, then malformed, then status or body.
  if (f.hangMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.hangMs));
  if (!f.redirect.empty()) {
    res.set_redirect(f.redirect);
    return true;
  }
  if (f.oversize) {
    // The wrapper adds 10 characters, so oversize 1000 sends 1010 bytes of valid JSON.
    std::string big = "{\"pad\":\"" + std::string(f.oversize, 'x') + "\"}";
    res.status = f.status ? f.status : 200;
    res.set_content(big, "application/json");
    return true;
  }
  if (f.malformed) {
    res.status = f.status ? f.status : 200;
    // Cut off after the colon. The status stays 200 unless one is set, so the client's parser
    // meets the problem rather than its status check.
    res.set_content("{\"truncated\":", "application/json");
    return true;
  }
  // A status alone gets the stock error text; a body alone goes out with 200.
  if (f.status || f.body) {
    res.status = f.status ? f.status : 200;
    res.set_content(f.body.value_or(R"({"error":"sandbox fault"})"), "application/json");
    return true;
  }
  return false;  // a pure delay
}

void Provider::Impl::admin(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  auto body = parseJson(req.body).value_or(json::object());
  // Missing, unparsable or non-object input counts as {}, so each switch takes its defaults: an
  // empty request to /__sandbox/site takes the site down.
  if (!body.is_object()) body = json::object();
  // The line's switches are handled before mu is taken, because starting it can wait seconds for
  // its servers and would stall every request that needs the lock.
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
  // What the line probe meets: "sni", "tls", "tcp", "proxy", "proof", or "" for a healthy line.
  if (path == "/__sandbox/line-fault") {
    if (!o.line) return sendJson(res, 409, {{"ok", false}, {"error", "no line"}});
    auto r = o.line->setFault(body.value("fault", ""));
    return sendJson(res, r ? 200 : 400,
                    {{"ok", bool(r)}, {"error", r ? "" : r.error().text}, {"port", o.line->port()}, {"uuid", o.line->uuid()},
                     {"public_key", o.line->reality().publicKey}, {"short_id", o.line->reality().shortIdHex}});
  }
  // Does not return: the line is healed here, outside the lock, and the rest of the clear follows
  // below.
  if (path == "/__sandbox/clear" && o.line) (void)o.line->setFault("");
  // Held to the end of the function, so the helpers called from here on, such as price(), run with
  // mu already locked.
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
  // The account part sees the remaining paths first and returns true when it has answered.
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
    updateSignature = "ours";
    return sendJson(res, 200, {{"ok", true}});
  }
  if (path == "/__sandbox/expire-leases") {
    leasesExpire = body.value("expire", true);
    return sendJson(res, 200, {{"ok", true}});
  }
  if (path == "/__sandbox/lease") {
    // Short leases let a test see a connection end without waiting a minute.
    int64_t seconds = body.value("seconds", kLeaseSeconds);
    // Both ends are allowed, from one second to one day (86,400 s). A refused value leaves the
    // earlier length in force.
    if (seconds < 1 || seconds > 86'400) return sendJson(res, 400, {{"ok", false}, {"error", "seconds out of range"}});
    leaseSeconds = seconds;
    return sendJson(res, 200, {{"ok", true}});
  }
  if (path == "/__sandbox/site") {
    siteDown = body.value("down", true);
    return sendJson(res, 200, {{"ok", true}});
  }
  if (path == "/__sandbox/price") {
    // Only "tiers" switches to tiers; any other table name means anchors. The reply carries the
    // resulting price.
    tiersOnly = body.value("table", "anchors") == "tiers";
    quoteDelta = body.value("quote_delta", int64_t(0));
    return sendJson(res, 200, {{"ok", true}, {"price", price()}});
  }
  if (path == "/__sandbox/node") {
    std::string id = body.value("id", "");
    // Each call sets the node's whole state: leaving out delay_ms resets it to 0, and leaving out
    // fail makes the node work again.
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
    // An empty version withdraws the update, and the feeds answer 404.
    updateVersion = body.value("version", "");
    updateMode = body.value("mode", "good");
    updateDelayMs = body.value("delay_ms", 0);
    // The default is 2 << 20 = 2,097,152 bytes.
    updateSize = body.value("size", size_t(2u << 20));
    const std::string signature = body.value("signature", "ours");
    if (signature != "ours" && signature != "none" && signature != "other" && signature != "tampered") {
      return sendJson(res, 400, {{"ok", false}, {"error", "signature: ours, none, other or tampered"}});
    }
    updateSignature = signature;
    return sendJson(res, 200, {{"ok", true}});
  }
  if (path == "/__sandbox/core-download") {
    // coreFile() acts on "short" and "wrong"; with any other mode it sends the core unchanged.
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
    // Replaces the entitlement this address already had, if there was one.
    entitlements[email] = e;
    return sendJson(res, 200, {{"ok", true}, {"entitlement", entitlementJson(email)}});
  }
  if (path == "/__sandbox/hits") {
    // Admin requests never appear in these counts, since dispatch() answers them before applyFault
    // runs.
    std::string key = body.value("host", "") + " " + body.value("path", "");
    return sendJson(res, 200, {{"count", hits[key]}});
  }
  sendJson(res, 404, {{"ok", false}, {"error", "unknown admin path"}});
}

}  // namespace vlm::sandbox
