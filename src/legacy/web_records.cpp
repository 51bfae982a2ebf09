#include "legacy/web_records.hpp"

namespace vlm {

json toJsonValue(const WebResult& r) {
  json j{{"success", r.success}, {"message", r.message}};
  if (!r.content.empty()) j["content"] = r.content;
  return j;
}

json toJsonValue(const WebLoginResult& r) {
  return json{{"success", r.success}, {"message", r.message}, {"token", r.token}, {"user", r.user}};
}

json toJsonValue(const WebClientConfigData& r) {
  return json{{"success", r.success},
              {"message", r.message},
              {"path", r.path},
              {"domains", r.domains.empty() ? json(nullptr) : json(r.domains)}};
}

json toJsonValue(const WebBalanceData& r) {
  return json{{"success", r.success}, {"message", r.message}, {"balance", r.balance}};
}

}  // namespace vlm
