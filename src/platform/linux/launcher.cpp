#include "platform/launcher.hpp"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace vlm::platform {
namespace {

Result<pid_t> spawnDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: closing the client or its terminal never takes the browser along.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(fmt::format("exec: \"{}\": {}", argv[0], std::strerror(rc)));
  return pid;
}

}  // namespace

Result<> openURL(const std::string& url) {
  for (const auto& argv : {std::vector<std::string>{"xdg-open", url}, std::vector<std::string>{"gio", "open", url}}) {
    auto pid = spawnDetached(argv);
    if (!pid) continue;
    // The opener hands the page to the browser and exits; reap it without making the caller wait.
    std::thread([p = *pid] { ::waitpid(p, nullptr, 0); }).detach();
    return {};
  }
  return fail("exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace vlm::platform
