// A child for the launcher tests, the same program on every system:
//   args A B ...        prints each argument on a line of its own, then "to stderr" on stderr
//   exit N              ends with code N
//   sleep MS            sleeps, then ends with 0
//   heartbeat FILE      appends a byte to FILE every 20 ms, for ever
//   parent TOOL FILE    starts "TOOL heartbeat FILE" through the system launcher, binds it,
//                       prints "started" and sleeps for ever: killing it must take the child along
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/program_arguments.hpp"
#include "util/files.hpp"

int main(int argc, char** rawArgv) {
  const std::vector<std::string> argv = vlm::platform::programArguments(argc, rawArgv);
  argc = static_cast<int>(argv.size());
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i].c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "to stderr\n");
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2].c_str());
  if (mode == "sleep" && argc > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2].c_str())));
    return 0;
  }
  if (mode == "heartbeat" && argc > 2) {
    for (;;) {
      (void)vlm::files::appendOnce(argv[2], ".", 0600);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (mode == "parent" && argc > 3) {
    auto& launcher = vlm::platform::systemLauncher();
    auto child = launcher.start({argv[2], {"heartbeat", argv[3]}, {}});
    if (!child) {
      std::printf("start failed: %s\n", child.error().text.c_str());
      return 1;
    }
    if (auto bound = launcher.attach(**child); !bound) {
      std::printf("attach failed: %s\n", bound.error().text.c_str());
      return 1;
    }
    std::printf("started\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::fprintf(stderr, "usage: child_tool args|exit|sleep|heartbeat|parent ...\n");
  return 2;
}
