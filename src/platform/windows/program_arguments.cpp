/*
 * Reads the arguments from the process's wide command line and writes messages to the console of
 * the parent process. attachParentConsole sets gConsole, which printLine prefers over the C
 * streams, so it has to run before the first line meant for that console.
 */
#include "platform/program_arguments.hpp"

#include "platform/windows/wide.hpp"

#include <shellapi.h>

#include <cstdio>

namespace vlm::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // argv may have lost characters outside the ANSI code page, so it serves only when the split
  // fails.
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(win::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

namespace {
HANDLE gConsole = nullptr;  // the parent's console, once attached to it
}  // namespace

void attachParentConsole() {
  // Output already redirected (a file, a pipe) stays where it goes.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  (void)std::freopen("CONOUT$", "w", stdout);
  (void)std::freopen("CONOUT$", "w", stderr);
  // WriteConsoleW needs a console handle of its own; it takes UTF-16, so the console's code page
  // does not matter.
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (console != INVALID_HANDLE_VALUE) gConsole = console;
}

void printLine(bool toError, const std::string& text) {
  FILE* stream = toError ? stderr : stdout;
  if (gConsole) {
    // Text still buffered in the stream would otherwise show up after this line.
    std::fflush(stream);
    std::wstring line = win::wide(text + "\n");
    DWORD written = 0;
    if (WriteConsoleW(gConsole, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return;
  }
  std::fputs(text.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void reportStartFailure(const std::string& text) {
  printLine(true, text);
  MessageBoxW(nullptr, win::wide(text).c_str(), L"Velmora", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace vlm::platform
