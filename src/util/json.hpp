// JSON at the edges: parsing never throws (bad bytes become an error value), and output
// replaces invalid UTF-8 instead of throwing.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace vlm {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects taken from outside. Copying, writing and comparing a
// document recurse once per level, so a deeper one (a few hundred kilobytes of brackets can
// nest a hundred thousand deep) would end the process; no document of ours comes near this.
inline constexpr int kMaxJsonDepth = 64;

// True when arrays and objects in `text` nest at most `limit` deep (brackets inside strings
// do not count). Looks at the bytes only; the text need not be valid JSON.
bool jsonNestingWithin(std::string_view text, int limit = kMaxJsonDepth);

// Parses `text`; nullopt when it is not one complete JSON value or nests deeper than
// kMaxJsonDepth.
std::optional<json> parseJson(std::string_view text);
std::optional<ordered_json> parseOrderedJson(std::string_view text);

// Compact output; invalid UTF-8 in texts is replaced, never thrown.
std::string dumpCompact(const json& value);
// Indented output with `indent` spaces per level.
std::string dumpIndented(const ordered_json& value, int indent);

// Values bound methods return become JSON through `toJsonValue` overloads: plain values here,
// records next to their own definition (found by argument-dependent lookup).
inline json toJsonValue(const json& v) { return v; }
inline json toJsonValue(const std::string& v) { return v; }
inline json toJsonValue(bool v) { return v; }
inline json toJsonValue(int64_t v) { return v; }
inline json toJsonValue(double v) { return v; }

}  // namespace vlm

namespace vlm {

// Compact output with keys sorted and every number written as the nearest double in its
// shortest form: integers up to 1e21 without a fraction or exponent (1.0 -> 1), others like
// 1.5, 1e+21, 1e-7. This is the form peers that hold JSON numbers as doubles produce.
std::string dumpDoubleNumbers(const json& value);

}  // namespace vlm
