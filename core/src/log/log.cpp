#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace vlm::core {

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
  return "INFO";
}

std::string formatDuration(std::chrono::milliseconds d) {
  const long long ms = d.count() < 0 ? 0 : d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{:.2f}", static_cast<double>(ms) / 1000.0);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

std::string formatLine(Level level, bool timestamp, std::time_t wall, long gmtoff,
                       const std::optional<std::pair<uint32_t, std::chrono::milliseconds>>& conn, std::string_view tag,
                       std::string_view message) {
  std::string line;
  line.reserve(64 + tag.size() + message.size());
  if (timestamp) {
    std::tm tm{};
    // The zone offset is given separately so the line does not depend on the process zone.
    std::time_t shifted = wall + gmtoff;
    gmtime_r(&shifted, &tm);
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
  static Logger logger;
  return logger;
}

std::optional<std::string> Logger::configure(const LogOptions& options) {
  options_ = options;
  if (options.output.empty() || options.output == "stdout") {
    fd_ = 1;
  } else if (options.output == "stderr") {
    fd_ = 2;
  } else {
    int fd = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fmt::format("open log output {}: {}", options.output, std::strerror(errno));
    fd_ = fd;
  }
  return std::nullopt;
}

void Logger::log(Level l, std::string_view tag, std::string_view message) {
  if (!enabled(l)) return;
  emit(l, std::nullopt, tag, message);
}

void Logger::log(Level l, const ConnTag& conn, std::string_view tag, std::string_view message) {
  if (!enabled(l)) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - conn.start);
  emit(l, std::make_pair(conn.id, elapsed), tag, message);
}

void Logger::emit(Level l, const std::optional<std::pair<uint32_t, std::chrono::milliseconds>>& conn,
                  std::string_view tag, std::string_view message) {
  std::time_t now = std::time(nullptr);
  long gmtoff = 0;
  if (options_.timestamp) {
    std::tm tm{};
    localtime_r(&now, &tm);
    gmtoff = tm.tm_gmtoff;
  }
  std::string line = formatLine(l, options_.timestamp, now, gmtoff, conn, tag, message);
  std::lock_guard lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a broken log must not take the proxy down
    p += n;
    left -= static_cast<size_t>(n);
  }
}

ConnTag ConnTag::fresh() {
  static std::mt19937 rng{std::random_device{}()};
  return ConnTag{static_cast<uint32_t>(rng()), std::chrono::steady_clock::now()};
}

}  // namespace vlm::core
