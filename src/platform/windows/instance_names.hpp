// The names of the single-instance lock's objects, for the tests that squat them.
#pragma once

#include <string>

namespace vlm::platform::win {

// "<id>-<digest of the folder>": the mutex's name under "Local\".
std::string instanceObjectName(const std::string& dir, const std::string& id);
// "\\.\pipe\<object name>-s<session id>".
std::wstring instancePipeName(const std::string& dir, const std::string& id);

}  // namespace vlm::platform::win
