/*
 * Works out per-user directories and the program's own directory from the environment and /proc,
 * afresh on each call. Nothing is created or checked for existence, so a returned path may not
 * exist yet. XDG_CONFIG_HOME counts only when absolute; otherwise the lookups fall back to HOME.
 */
#include "platform/paths.hpp"

#include <climits>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

#include "util/files.hpp"

namespace vlm::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one look the same to callers.
  return v ? std::string(v) : std::string();
}

}  // namespace

const char kProgramSuffix[] = "";

Result<std::string> userConfigDir() {
  std::string dir = env("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    // A relative XDG path is to be ignored; it would move with the working directory.
    if (dir.front() == '/') return dir;
  }
  std::string home = env("HOME");
  if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

Result<std::string> userLocalDataDir() { return userConfigDir(); }

Result<std::string> executableDir() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return fail("cannot find the executable's path");
  // readlink writes no terminating zero, so the length must come from its result.
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return fail("cannot find the executable's path");
  // A program directly under the root, such as "/app", gives "/" instead of an empty string.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

Result<std::string> downloadDir() {
  std::string home = env("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  std::string configHome = env("XDG_CONFIG_HOME");
  if (configHome.empty() || configHome.front() != '/') configHome = home + "/.config";
  // user-dirs.dirs holds lines like XDG_DOWNLOAD_DIR="$HOME/Downloads".
  if (auto text = files::readAll(configHome + "/user-dirs.dirs", 1 << 16)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
      if (!line.starts_with(key) || !line.ends_with('"')) continue;
      // The example line has 34 characters: minus the 18 of the key and the closing quote, 15
      // remain, and "$HOME" is then swapped for the home directory.
      std::string value(line.substr(key.size(), line.size() - key.size() - 1));
      if (value.starts_with("$HOME")) value = home + value.substr(5);
      // The first absolute value wins; an empty or relative one is passed over and the scan goes
      // on.
      if (!value.empty() && value.front() == '/') return files::clean(value);
    }
  }
  return home + "/Downloads";
}

}  // namespace vlm::platform
