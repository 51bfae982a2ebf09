// The event trace: allow-listed records appended to `events.jsonl` in the data folder, one
// compact JSON line each, rotated above 1 MiB into `.1`..`.3`. Tracing never fails its caller
// and holds no secret: only listed detail keys of a fixed kind, texts from a narrow set.
// Also `scrubLog`, the redaction of support texts.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "util/json.hpp"

namespace vlm {

// Serialises rotation and append across the process. Always the innermost lock: a record
// may be written while the connection lock is held, never the other way round.
std::mutex& traceMutex();

class Tracer {
 public:
  Tracer(std::string dataDir, std::string session, const platform::Clock& clock);

  // Records `event` with the allowed fields of the JSON object in `detailText`.
  void Trace(std::string_view event, std::string_view detailText) const;
  // Same, from a detail object (none: no detail).
  void trace(std::string_view event, const std::optional<json>& detail = std::nullopt) const;

  const std::string& dataDir() const { return dataDir_; }

 private:
  std::string dataDir_;
  std::string session_;
  const platform::Clock& clock_;
};

// Keeps the allowed detail fields of `detail` (any JSON value; non-objects give {}).
json filterTraceDetail(const json& detail);

// Redacts URLs' user information, bearer credentials, secret fields, subscription and node links, UUIDs and e-mails.
std::string scrubLog(std::string_view text);

}  // namespace vlm
