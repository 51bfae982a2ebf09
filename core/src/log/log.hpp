// The core's log: one line per event in the shape route-log analysis reads,
//   "<zone> <date> <time> LEVEL [<id> <duration>] <tag>: <message>"
// with the timestamp part only when asked for and the bracket only for connection events.
// Lines go out with one write each, never coloured. Writing is cheap to skip: check
// enabled() before building an expensive message.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::core {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal, Panic };

std::optional<Level> parseLevel(std::string_view text);
std::string_view levelName(Level l);

struct LogOptions {
  bool disabled = false;
  Level level = Level::Info;
  bool timestamp = false;
  std::string output;  // "" or "stdout": standard output; "stderr"; otherwise a file appended to
};

// What a connection's lines carry in their bracket.
struct ConnTag {
  uint32_t id = 0;
  std::chrono::steady_clock::time_point start;
  // A random id, started now. For the loop's own thread.
  static ConnTag fresh();
};

// "45ms" under a second, then seconds with up to two decimals ("1.5s", "12.34s", "3s").
std::string formatDuration(std::chrono::milliseconds d);

// One full line (with its newline). `wall` and `gmtoffSeconds` are the local time to print.
std::string formatLine(Level level, bool timestamp, std::time_t wall, long gmtoffSeconds,
                       const std::optional<std::pair<uint32_t, std::chrono::milliseconds>>& conn, std::string_view tag,
                       std::string_view message);

class Logger {
 public:
  static Logger& instance();
  // Opens the output; the error text when it cannot be opened.
  std::optional<std::string> configure(const LogOptions& options);
  bool enabled(Level l) const { return !options_.disabled && l >= options_.level; }
  void log(Level l, std::string_view tag, std::string_view message);
  void log(Level l, const ConnTag& conn, std::string_view tag, std::string_view message);

 private:
  void emit(Level l, const std::optional<std::pair<uint32_t, std::chrono::milliseconds>>& conn, std::string_view tag,
            std::string_view message);
  LogOptions options_;
  int fd_ = 1;
  std::mutex mu_;
};

}  // namespace vlm::core
