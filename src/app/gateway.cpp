/*
 * Checks, sends and interprets service calls in separate steps that share no state. sendToRoot
 * does not consult the allow-list, so a caller has to ask allowed first. An answer with an error
 * status still comes back as a successful Result, and its body is meant for errorText; transport
 * failures, cut bodies and malformed answers below 400 are what become errors.
 */
#include "app/gateway.hpp"

#include <array>
#include <fmt/format.h>

#include "util/json.hpp"
#include "util/version.hpp"

namespace vlm::gateway {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kAllowed = {{
    {"login", "POST"},
    {"logout", "POST"},
    {"state", "GET"},
    {"quote", "POST"},
    {"orders", "POST"},
    {"stop", "POST"},
    {"connection", "POST"},
    {"subscription/reset", "POST"},
    {"sni/options", "POST"},
    {"sni/select", "POST"},
    {"diagnostics", "POST"},
    {"notifications/latest", "POST"},
    {"notifications/read", "POST"},
}};

}  // namespace

bool allowed(std::string_view path, std::string_view method) {
  // The first entry with an equal path decides, so listing a path again with another method would
  // have no effect: "state" with "POST" gives false.
  for (const auto& [p, m] : kAllowed) {
    if (p == path) return m == method;
  }
  return false;
}

Result<net::Response> sendToRoot(net::HttpClient& client, const std::string& root, const std::string& method,
                                 const std::string& path, const std::string& body, const std::string& token) {
  net::Request req;
  req.method = method;
  req.url = root + "/new-service/api/" + path;
  req.body = body;
  req.maxBody = kMaxAnswerBytes;
  req.headers.push_back({"Content-Type", "application/json"});
  req.headers.push_back({"User-Agent", fmt::format("Mozilla/5.0 Velmora/{}", kClientVersion)});
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  auto r = client.send(req);
  if (!r) return r;
  if (r->truncated) return fail("接口响应格式无效");
  // An HTML page sent with status 502 passes here, and errorText then falls back to its fixed
  // message because the body does not parse.
  if (r->status < 400 && !parseJson(r->body)) return fail("接口响应格式无效");
  return r;
}

std::string responseWithRoot(std::string_view body, const std::string& root) {
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return std::string(body);
  (*doc)["_api_root"] = root;
  return dumpDoubleNumbers(*doc);
}

std::string errorText(int status, std::string_view body) {
  std::string message;
  if (auto doc = parseJson(body); doc && doc->is_object()) {
    if (auto it = doc->find("error"); it != doc->end() && it->is_string()) message = it->get<std::string>();
  }
  if (message.empty()) message = "新服请求失败";
  return fmt::format("HTTP {}: {}", status, message);
}

}  // namespace vlm::gateway
