/*
 * Turns events into JSON lines in the data folder and redacts support texts. Tracer::trace
 * serialises its detail and passes it to Trace, which checks the event name, filters the detail by
 * key and kind, and builds the line. The process-wide lock is then held while the folder is made,
 * old files are rotated and the line is appended.
 */
#include "app/trace.hpp"

#include <array>
#include <cstdio>

#include "app/patterns.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"
#include "util/version.hpp"

namespace vlm {
namespace {

constexpr long long kRotateAbove = 1048576;

constexpr std::array<std::string_view, 8> kTextKeys = {"stage", "result", "protocol", "node_id",
                                                       "action", "path", "reason", "request_id"};
constexpr std::array<std::string_view, 6> kNumberKeys = {"duration_ms", "status", "hours",
                                                         "count", "revision", "lease_seconds"};
constexpr std::array<std::string_view, 3> kBoolKeys = {"running", "tun", "legacy_success"};

bool allowedToken(std::string_view s) {
  return s.find('@') == std::string_view::npos && RE2::FullMatch(s, patterns::traceToken());
}

void rotate(const std::string& dir) {
  const std::string base = files::join({dir, "events.jsonl"});
  // Checked before the append, so a file of exactly 1048576 bytes still takes another record and
  // passes the limit by that line.
  if (files::fileSize(base) <= kRotateAbove) return;
  // Shifts from the oldest end. Moving the current file to `.1` first would overwrite the previous
  // `.1` before it had reached `.2`.
  std::remove((base + ".3").c_str());
  std::rename((base + ".2").c_str(), (base + ".3").c_str());
  std::rename((base + ".1").c_str(), (base + ".2").c_str());
  std::rename(base.c_str(), (base + ".1").c_str());
}

}  // namespace

std::mutex& traceMutex() {
  static std::mutex mu;
  return mu;
}

json filterTraceDetail(const json& detail) {
  json out = json::object();
  if (!detail.is_object()) return out;
  for (auto key : kTextKeys) {
    // A text that fails the check is dropped with its key, not shortened: a "reason" of "timed
    // out" vanishes because of the blank, while "timed_out" is kept.
    auto it = detail.find(key);
    if (it != detail.end() && it->is_string() && allowedToken(it->get_ref<const std::string&>())) out[key] = *it;
  }
  for (auto key : kNumberKeys) {
    auto it = detail.find(key);
    if (it != detail.end() && it->is_number()) out[key] = *it;
  }
  for (auto key : kBoolKeys) {
    auto it = detail.find(key);
    if (it != detail.end() && it->is_boolean()) out[key] = *it;
  }
  return out;
}

Tracer::Tracer(std::string dataDir, std::string session, const platform::Clock& clock)
    : dataDir_(std::move(dataDir)), session_(std::move(session)), clock_(clock) {}

void Tracer::Trace(std::string_view event, std::string_view detailText) const {
  // An event name outside the token pattern drops the whole record silently.
  if (!RE2::FullMatch(event, patterns::traceToken())) return;
  auto parsed = parseJson(detailText);
  json record = {
      {"time", rfc3339NanoUTC(clock_.now())},
      {"session", session_},
      {"version", kClientVersion},
      {"event", event},
      {"detail", filterTraceDetail(parsed ? *parsed : json())},
  };
  std::string line = dumpCompact(record);
  line += '\n';

  // Rotation and append form one step under the lock. Otherwise two threads could both find the
  // file too large and shift the set twice, losing an older file early.
  std::lock_guard lock(traceMutex());
  (void)files::makeDirs(dataDir_, 0700);
  rotate(dataDir_);
  (void)files::appendOnce(files::join({dataDir_, "events.jsonl"}), line, 0600);
}

void Tracer::trace(std::string_view event, const std::optional<json>& detail) const {
  // The text "null" parses to a value that is not an object, so the record gets an empty detail.
  Trace(event, detail ? dumpCompact(*detail) : std::string("null"));
}

std::string scrubLog(std::string_view text) {
  std::string s = text::redactUrlUserInfo(text);
  // Must run before secretField, whose bare value stops at a blank: `Authorization: Bearer abc`
  // would otherwise become `Authorization: [REDACTED] abc` and leave the credential readable.
  RE2::GlobalReplace(&s, patterns::bearer(), "Bearer [REDACTED]");
  RE2::GlobalReplace(&s, patterns::secretField(), "\\1[REDACTED]");
  RE2::GlobalReplace(&s, patterns::link(), "[REDACTED_LINK]");
  RE2::GlobalReplace(&s, patterns::uuid(), "[REDACTED_UUID]");
  RE2::GlobalReplace(&s, patterns::email(), "[REDACTED_EMAIL]");
  return s;
}

}  // namespace vlm
