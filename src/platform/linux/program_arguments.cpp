#include "platform/program_arguments.hpp"

#include <cstdio>

namespace vlm::platform {

std::vector<std::string> programArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void attachParentConsole() {}

void printLine(bool toError, const std::string& text) {
  FILE* stream = toError ? stderr : stdout;
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// A terminal or the desktop's log shows standard error; a desktop start has nothing better.
void reportStartFailure(const std::string& text) { printLine(true, text); }

}  // namespace vlm::platform
