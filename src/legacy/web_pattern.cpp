/*
 * Reads single members of a site answer without throwing when they are missing or of another type.
 * Each reader first checks that it was given an object, then the key, then the type, and otherwise
 * returns its fallback, so callers can pass unchecked JSON.
 */
#include "legacy/web_pattern.hpp"

#include <cmath>

namespace vlm::web {

int64_t integer(const json& object, std::string_view key, int64_t otherwise) {
  if (!object.is_object()) return otherwise;
  auto it = object.find(key);
  if (it == object.end()) return otherwise;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? otherwise : static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    // Outside the integer range (or not a number) the conversion would be undefined.
    double d = it->get<double>();
    // The limit lies just below 2^63, about 9.223e18, so the cast fits. It cuts toward zero: 12.9
    // gives 12 and -1.5 gives -1.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return otherwise;
    return static_cast<int64_t>(d);
  }
  return otherwise;
}

std::string textOf(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a real boolean true counts; 1 and "true" read as false.
bool flag(const json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::vector<json> objects(const json& object, std::string_view key) {
  std::vector<json> out;
  if (!object.is_object()) return out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    // Other elements are dropped without notice, so the result can be shorter than the site's
    // list; the order is kept.
    if (e.is_object()) out.push_back(e);
  }
  return out;
}


}  // namespace vlm::web
