/*
 * Turns log events into single lines and writes them to stdout, stderr or a file opened for
 * appending. Both Logger::log overloads discard levels that are not enabled before anything is
 * formatted; the one with a ConnTag also works out the connection's age. emit adds the time, has
 * formatLine build the text and writes it under a mutex. configure takes no lock, so it belongs
 * before any concurrent logging.
 */
#include "log/log.hpp"

#include <random>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace vlm::core {

// Matches exact lower-case names only: "INFO" or an empty text gives nullopt, and the caller
// decides what that means.
std::optional<Level> parseLevel(std::string_view t) {
  if (t == "trace") return Level::Trace;
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn") return Level::Warn;
  if (t == "error") return Level::Error;
  if (t == "fatal") return Level::Fatal;
  if (t == "panic") return Level::Panic;
  return std::nullopt;
}

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Fatal: return "FATAL";
    case Level::Panic: return "PANIC";
  }
  // Reached only by a value that is none of the enumerators.
  return "INFO";
}

// Whole milliseconds below one second, otherwise seconds with at most two decimals: 999 gives
// "999ms", 1500 gives "1.5s", 2000 gives "2s". Negative durations count as 0.
std::string formatDuration(std::chrono::milliseconds d) {
  const long long ms = d.count() < 0 ? 0 : d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{:.2f}", static_cast<double>(ms) / 1000.0);
  while (s.back() == '0') s.pop_back();
  // The point also stops the loop above, so zeros of the whole part survive: "100.00" shrinks to
  // "100." and then to "100".
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

std::string formatLine(Level level, bool timestamp, std::time_t wall, long gmtoff,
                       const std::optional<std::pair<uint32_t, std::chrono::milliseconds>>& conn, std::string_view tag,
                       std::string_view message) {
  std::string line;
  line.reserve(64 + tag.size() + message.size());
  if (timestamp) {
    // The zone offset is given separately so the line does not depend on the process zone.
    const std::tm tm = platform::utcTime(wall + gmtoff);
    // The sign is printed separately, so hours and minutes come from the absolute value: -12600
    // gives 3 hours and 30 minutes, printed as "-0330".
    const long off = gmtoff < 0 ? -gmtoff : gmtoff;
    line += fmt::format("{}{:02}{:02} {:04}-{:02}-{:02} {:02}:{:02}:{:02} ", gmtoff < 0 ? '-' : '+', off / 3600,
                        (off % 3600) / 60, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
  }
  line += levelName(level);
  line += ' ';
  if (conn) line += fmt::format("[{} {}] ", conn->first, formatDuration(conn->second));
  line += tag;
  line += ": ";
  // A message never breaks the one-line-per-event shape.
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  return line;
}

Logger& Logger::instance() {
  // Created on first use, and the language guarantees that this happens once even with several
  // threads.
  static Logger logger;
  return logger;
}

// Returns nullopt on success and an error text if the file cannot be opened. In that case fd_
// keeps its earlier value, though the new options are already in place.
std::optional<std::string> Logger::configure(const LogOptions& options) {
  options_ = options;
  if (options.output.empty() || options.output == "stdout") {
    fd_ = platform::kStdout;
  } else if (options.output == "stderr") {
    fd_ = platform::kStderr;
  } else {
    auto fd = platform::openAppend(options.output);
    if (!fd) return fmt::format("open log output {}: {}", options.output, fd.error());
    fd_ = *fd;
  }
  return std::nullopt;
}

void Logger::log(Level l, std::string_view tag, std::string_view message) {
  if (!enabled(l)) return;
  emit(l, std::nullopt, tag, message);
}

void Logger::log(Level l, const ConnTag& conn, std::string_view tag, std::string_view message) {
  if (!enabled(l)) return;
  // Measured on the steady clock, so setting the system time does not distort a connection's age.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - conn.start);
  emit(l, std::make_pair(conn.id, elapsed), tag, message);
}

void Logger::emit(Level l, const std::optional<std::pair<uint32_t, std::chrono::milliseconds>>& conn,
                  std::string_view tag, std::string_view message) {
  std::time_t now = std::time(nullptr);
  long gmtoff = 0;
  if (options_.timestamp) gmtoff = platform::utcOffset(now);
  std::string line = formatLine(l, options_.timestamp, now, gmtoff, conn, tag, message);
  // Taken after formatting, so the lock is held only for the write, where it keeps lines of
  // different threads from mixing.
  std::lock_guard lock(mu_);
  (void)platform::writeAll(fd_, line);  // a broken log must not take the proxy down
}

ConnTag ConnTag::fresh() {
  // Seeded once and shared by all calls. The ids are random, not counted, so two connections can
  // get the same one.
  static std::mt19937 rng{std::random_device{}()};
  return ConnTag{static_cast<uint32_t>(rng()), std::chrono::steady_clock::now()};
}

}  // namespace vlm::core
