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

// Writes `text` and a line end to standard output (`toError` false) or standard error. UTF-8
// text throughout: on a Windows console it is written as UTF-16, which the console shows in
// any code page; elsewhere as the bytes they are.
void printLine(bool toError, const std::string& text);

// Tells the user that the program could not start and why, where a program with a window has
// nowhere else to say it: standard error, and on Windows (where a program started from the
// desktop has no console) a message box too.
void reportStartFailure(const std::string& text);

}  // namespace vlm::platform
