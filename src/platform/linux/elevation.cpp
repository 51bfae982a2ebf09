#include "platform/elevation.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

extern char** environ;

namespace vlm::platform {

namespace {

class PkexecElevator final : public Elevator {
 public:
  Result<> runInstaller(const std::string& path) override {
    std::string pkexec;
    for (const char* p : {"/usr/bin/pkexec", "/bin/pkexec"}) {
      if (::access(p, X_OK) == 0) {
        pkexec = p;
        break;
      }
    }
    if (pkexec.empty()) return fail("找不到 pkexec（PolicyKit），无法以管理员身份安装；请用 sudo apt install " + path + " 手动安装");
    // No shell: the path is one argument, and an absolute one, so it never reads as an option
    // (apt-get also takes a file only when it is given as a path).
    if (!path.starts_with("/")) return fail("安装包路径无效：" + path);
    std::vector<std::string> args = {pkexec, "/usr/bin/apt-get", "install", "-y", "--reinstall", path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, pkexec.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(fmt::format("{}: {}", pkexec, std::strerror(rc)));
    // Reaped in the background so it never lingers as a zombie; it is not waited for.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
  }
};

class RecordingElevator final : public Elevator {
 public:
  explicit RecordingElevator(std::string file) : file_(std::move(file)) {}
  Result<> runInstaller(const std::string& path) override {
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail(fmt::format("{}: {}", file_, std::strerror(errno)));
    std::string line = path + "\n";
    ssize_t n = ::write(fd, line.data(), line.size());
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) return fail(fmt::format("{}: {}", file_, std::strerror(n < 0 ? err : EIO)));
    return {};
  }

 private:
  std::string file_;
};

}  // namespace

std::unique_ptr<Elevator> recordingElevator(std::string file) { return std::make_unique<RecordingElevator>(std::move(file)); }

Elevator& systemElevator() {
  static PkexecElevator e;
  return e;
}

}  // namespace vlm::platform
