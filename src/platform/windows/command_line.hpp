// Windows hands a child one command-line text, which the child splits back into arguments
// (CommandLineToArgvW and the C runtime follow the same rules). Quoting each argument for those
// rules keeps every argument whole: spaces, quotes and backslashes included.
#pragma once

#include <string>
#include <vector>

namespace vlm::platform::win {

std::string quoteArgument(const std::string& arg);
std::string commandLine(const std::vector<std::string>& argv);

}  // namespace vlm::platform::win
