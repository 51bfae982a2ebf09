#include "platform/program_arguments.hpp"

namespace vlm::platform {

std::vector<std::string> programArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void attachParentConsole() {}

}  // namespace vlm::platform
