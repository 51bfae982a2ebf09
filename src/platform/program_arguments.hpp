// The program's own arguments as UTF-8 texts, program name first. On Windows the C runtime's
// argv is in the ANSI code page and loses what it cannot hold (a Chinese folder name, say), so
// the arguments are read from the wide command line there; elsewhere they are argv as given.
#pragma once

#include <string>
#include <vector>

namespace vlm::platform {

std::vector<std::string> programArguments(int argc, char** argv);

// A Windows program with a window has no console of its own: when its output goes nowhere and
// it was started from a console, its output goes to that console (serve mode prints its
// address there). Nothing to do on Linux.
void attachParentConsole();

}  // namespace vlm::platform
