#include "platform/launcher.hpp"

#include <cerrno>
#include <chrono>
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

// How long an opener has to say whether a browser took the page.
constexpr auto kOpenerAnswer = std::chrono::seconds(3);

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
  std::string why = "exec: \"xdg-open\": executable file not found in $PATH";
  for (const auto& argv : {std::vector<std::string>{"xdg-open", url}, std::vector<std::string>{"gio", "open", url}}) {
    auto pid = spawnDetached(argv);
    if (!pid) continue;
    // The opener hands the page to the browser and exits at once, with a status that says
    // whether a browser took it (xdg-open: 3 no tool, 4 the action failed). One still running
    // after a moment is taken for a browser it waits on; it is reaped without the caller.
    const auto until = std::chrono::steady_clock::now() + kOpenerAnswer;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(*pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      std::thread([p = *pid] { ::waitpid(p, nullptr, 0); }).detach();
      return {};
    }
    if (done == *pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    why = fmt::format("{} 未能打开浏览器（退出码 {}）", argv[0], done == *pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return fail(fmt::format("{}，请手动在浏览器中打开：{}", why, url));
}

}  // namespace vlm::platform
