// Account sign-in and profile operations of the account site.
#include <cstdlib>

#include <fmt/format.h>

#include "util/text.hpp"
#include "legacy/legacy_app.hpp"
#include "legacy/web_client.hpp"
#include "legacy/web_pattern.hpp"
#include "util/crypto.hpp"

namespace vlm {
namespace {

// Folds a failed request into the same {success, message} object the site itself would send, so
// callers always have JSON to hand on. An answer that did arrive passes through unchanged, without
// a look at its HTTP status.
json objectOrFailure(const Result<WebAnswer>& answer) {
  if (!answer) return json{{"success", false}, {"message", answer.error().text}};
  return answer->object;
}

}  // namespace

// Signs in with one signed POST; the session itself lives in the cookies of the client that
// getWebClient returns. Ending the old session comes first, so even an empty address or a refused
// password leaves no earlier account signed in, and loginRoot_ is filled again only after a 2xx
// answer.
WebLoginResult LegacyApp::WebLogin(const std::string& rootText, const std::string& account, const std::string& password) {
  WebLoginResult r;
  // Whatever this sign-in brings, the site must not go on answering as the account before it.
  EndWebSession();
  std::string root = normalizeRootURL(rootText);
  if (root.empty()) {
    r.message = "地址为空";
    return r;
  }
  // Whole seconds, formatted once: the same text goes into the body as "ts" and into the signed
  // string, and the two have to match.
  std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count());
  std::string key;
  // The environment variable wins over the settings. It is trimmed first, so a variable holding
  // only blanks counts as unset and settings_.loginSecret is used.
  if (const char* env = std::getenv("VLM_DESKTOP_LOGIN_SECRET")) key = std::string(text::trimSpace(env));
  if (key.empty()) key = settings_.loginSecret;
  // The signature covers account, password and ts joined by "|" in that order, for example
  // "ann|pw|1700000000". The account text is sent twice, as email and as username.
  json body{{"device_id", settings_.deviceID}, {"email", account},   {"password", password},
            {"remember", true},                {"ts", ts},           {"username", account},
            {"sig", crypto::hmacSha256Hex(key, account + "|" + password + "|" + ts)}};
  net::Request req;
  req.method = "POST";
  req.url = root + "/api/auth/desktop-login";
  req.body = dumpCompact(body);
  req.headers.push_back({"Content-Type", "application/json"});
  auto resp = getWebClient()->send(req);
  if (!resp) {
    r.message = resp.error().text;
    return r;
  }
  // A body that is not a JSON object becomes an empty one, so the lookups below work on any
  // answer: a 502 with an HTML page ends as "HTTP 502".
  json answer = json::object();
  if (auto doc = parseJson(resp->body); doc && doc->is_object()) answer = std::move(*doc);
  if (resp->status < 200 || resp->status > 299) {
    auto it = answer.find("message");
    r.message = it != answer.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>()
                                                                                         : fmt::format("HTTP {}", resp->status);
    return r;
  }
  auto token = answer.find("token");
  // Any 2xx status counts as signed in; the body's own "success" is not consulted. Without a text
  // token the fixed word "desktop-session" stands in for it.
  r.token = token != answer.end() && token->is_string() ? token->get<std::string>() : "desktop-session";
  auto user = answer.find("user");
  r.user = user != answer.end() && user->is_object() ? *user : json(nullptr);
  {
    std::lock_guard lock(mu);
    // Kept under mu because webJSON compares this root with the current service root and copies
    // the cookies over when they differ.
    loginRoot_ = root;
  }
  r.success = true;
  r.message = "登录成功";
  return r;
}

// The page receives the site's whole object here, not just the members that web::envelope picks
// out.
json LegacyApp::WebAntibotConfig(const std::string& root) {
  return objectOrFailure(webJSON(root, "GET", "/api/auth/antibot-config", std::nullopt));
}

json LegacyApp::WebSmartChallenge(const std::string& root) {
  return objectOrFailure(webJSON(root, "GET", "/api/auth/smart-challenge", std::nullopt));
}

// Goes through the same cookie-keeping client as webJSON, but treats the body as raw bytes and
// returns them as base64 so that they fit into a JSON text.
WebResult LegacyApp::WebCaptchaImage(const std::string& rootText) {
  WebResult r;
  std::string root = normalizeRootURL(rootText);
  if (root.empty()) {
    r.message = "地址为空";
    return r;
  }
  // The nanosecond stamp makes the address differ from call to call, so a cache keyed by URL does
  // not answer with an earlier image.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
  // A captcha image is a few kilobytes; eight megabytes is far beyond any real one.
  auto resp = getWebClient()->send({.url = fmt::format("{}/api/auth/captcha-image?ts={}", root, ns), .maxBody = 8 << 20});
  if (!resp) {
    r.message = resp.error().text;
    return r;
  }
  if (resp->status < 200 || resp->status > 299) {
    r.message = fmt::format("HTTP {}", resp->status);
    return r;
  }
  r.success = true;
  r.content = crypto::base64(resp->body);
  return r;
}

// Answers with the default record, success false and an empty message, and sends nothing.
WebLoginResult LegacyApp::WebRegister(const std::string&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, int64_t, const std::string&, const std::string&) {
  // Accounts are created on the site's own registration page.
  return WebLoginResult{};
}

WebResult LegacyApp::WebChangePassword(const std::string& root, const std::string& current, const std::string& next) {
  return web::envelope<WebResult>(
      webJSON(root, "POST", "/api/profile/change-password", json{{"old_password", current}, {"new_password", next}}));
}

WebResult LegacyApp::WebOpenSite(const std::string& rootText, const std::string& pathText) {
  WebResult r;
  std::string root = normalizeRootURL(rootText);
  if (root.empty()) {
    r.message = "地址为空";
    return r;
  }
  std::string path = std::string(text::trimSpace(pathText));
  if (path.empty()) path = "/shared-servers";
  // The root has lost its trailing "/", so the path must bring one: "profile" becomes "/profile".
  if (path.front() != '/') path = "/" + path;
  std::string url = root + path;
  // Only web pages are opened: a root typed as another scheme must never start a local handler.
  std::string head = url.substr(0, 8);
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes. Only this eight-character copy is lowered; the address opened keeps its
  // case.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!head.starts_with("https://") && !head.starts_with("http://")) {
    r.message = "只能打开网页地址";
    return r;
  }
  if (auto started = openURL_(url); !started) {
    r.message = started.error().text;
    return r;
  }
  r.success = true;
  r.message = "ok";
  return r;
}

WebBalanceData LegacyApp::WebBalance(const std::string& root) {
  auto answer = webJSON(root, "GET", "/api/billing/balance", std::nullopt);
  auto base = web::envelope<WebResult>(answer);
  WebBalanceData r{base.success, base.message, json(nullptr)};
  // success can be true only when an answer arrived, so reading answer->object inside this branch
  // is valid. A balance that is no object leaves null.
  if (r.success) {
    auto it = answer->object.find("balance");
    if (it != answer->object.end() && it->is_object()) r.balance = *it;
  }
  return r;
}

}  // namespace vlm
