// Result records of the account-site operations, as the page receives them. Every one starts
// with `success` and `message`.
#pragma once

#include <string>
#include <vector>

#include "util/json.hpp"

namespace vlm {

struct WebResult {
  bool success = false;
  std::string message;
  std::string content;  // left out when empty
};

struct WebLoginResult {
  bool success = false;
  std::string message;
  std::string token;
  json user;  // an object or null
};

struct WebClientConfigData {
  bool success = false;
  std::string message;
  std::string path;
  std::vector<std::string> domains;
};

struct WebBalanceData {
  bool success = false;
  std::string message;
  json balance;  // an object or null
};

json toJsonValue(const WebResult& r);
json toJsonValue(const WebLoginResult& r);
json toJsonValue(const WebClientConfigData& r);
json toJsonValue(const WebBalanceData& r);

}  // namespace vlm
