// How every account-site operation reads an answer: a transport error gives {false, its text};
// otherwise `success` is the answer's boolean (else false) and `message` its text (else
// empty). Further members are read only on success, each only when it has the expected JSON
// type; numbers may arrive as floating point and are truncated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "legacy/legacy_app.hpp"

namespace vlm::web {

template <typename R>
R envelope(const Result<WebAnswer>& answer) {
  R r;
  if (!answer) {
    r.message = answer.error().text;
    return r;
  }
  const json& o = answer->object;
  if (auto it = o.find("success"); it != o.end() && it->is_boolean()) r.success = it->get<bool>();
  if (auto it = o.find("message"); it != o.end() && it->is_string()) r.message = it->get<std::string>();
  return r;
}

// The member as an integer (truncated from a floating number), or `otherwise`.
int64_t integer(const json& object, std::string_view key, int64_t otherwise = 0);
std::string textOf(const json& object, std::string_view key);
bool flag(const json& object, std::string_view key);
// The elements of the member's list that are objects.
std::vector<json> objects(const json& object, std::string_view key);

}  // namespace vlm::web
