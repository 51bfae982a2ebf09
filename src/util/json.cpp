#include "util/json.hpp"

namespace vlm {

bool jsonNestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return true;
}

std::optional<json> parseJson(std::string_view text) {
  if (!jsonNestingWithin(text)) return std::nullopt;
  json v = json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<ordered_json> parseOrderedJson(std::string_view text) {
  if (!jsonNestingWithin(text)) return std::nullopt;
  ordered_json v = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::string dumpCompact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string dumpIndented(const ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace vlm

#include <charconv>
#include <cmath>

namespace vlm {
namespace {

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  char buf[64];
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" -> "1e-7"
    auto e = s.find('e');
    if (e != std::string::npos && s.size() - e == 4 && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
    return;
  }
  // Shortest digits, written out without an exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  bool neg = mant.starts_with('-');
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string text;
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    text = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    text = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    text = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  if (neg) out += '-';
  out += text;
}

void appendValue(std::string& out, const json& v, int depth = 0) {
  // Parsed documents are bounded already; one built some other way is cut, never recursed
  // into without end.
  if (depth > kMaxJsonDepth) {
    out += "null";
    return;
  }
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += json(k).dump(-1, ' ', false, json::error_handler_t::replace);
        out += ':';
        appendValue(out, item, depth + 1);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, item, depth + 1);
      }
      out += ']';
      break;
    }
    case json::value_t::number_integer:
      appendNumber(out, static_cast<double>(v.get<int64_t>()));
      break;
    case json::value_t::number_unsigned:
      appendNumber(out, static_cast<double>(v.get<uint64_t>()));
      break;
    case json::value_t::number_float:
      appendNumber(out, v.get<double>());
      break;
    default:
      out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace

std::string dumpDoubleNumbers(const json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace vlm
