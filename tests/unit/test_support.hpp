// Small helpers shared by the unit tests: a temporary folder that cleans up after itself.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace vlm::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<unsigned> count{0};
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      auto candidate = base / ("vlm-test-" + std::to_string(rd()) + "-" + std::to_string(count++));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        // '/' throughout, as the program writes its own paths.
        path_ = candidate.generic_string();
        return;
      }
      if (ec) throw std::filesystem::filesystem_error("temporary folder", candidate, ec);
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets a variable of this process's environment (the C runtimes name it differently).
inline bool setEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  return ::_putenv_s(name, value) == 0;
#else
  return ::setenv(name, value, 1) == 0;
#endif
}

}  // namespace vlm::testing
