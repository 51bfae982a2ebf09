// The service request gateway: the allow-list of resources the page may reach, the request
// each root is sent, the size and form checks on answers, the one error form, and the root
// added to every JSON object answer so the page can follow a failover.
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "util/error.hpp"

namespace vlm::gateway {

// Largest answer body accepted, in bytes.
inline constexpr size_t kMaxAnswerBytes = 524288;

// True when `path` is listed and `method` matches it exactly (letter case included).
bool allowed(std::string_view path, std::string_view method);

// One request to one root: the headers of every service call, the answer read in full (at
// most 512 KiB) and, below status 400, required to be JSON. Fails with "接口响应格式无效".
Result<net::Response> sendToRoot(net::HttpClient& client, const std::string& root, const std::string& method,
                                 const std::string& path, const std::string& body, const std::string& token);

// The answer text: a JSON object gets `_api_root` set to `root` and is written compactly with
// keys sorted and numbers as doubles; anything else comes back unchanged.
std::string responseWithRoot(std::string_view body, const std::string& root);

// The error text of a non-2xx answer: "HTTP <status>: <error of the body or 新服请求失败>".
std::string errorText(int status, std::string_view body);

}  // namespace vlm::gateway
