#include "platform/elevation.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <initializer_list>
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

std::string firstExecutable(std::initializer_list<const char*> candidates) {
  for (const char* p : candidates) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// How long the user has to answer the authentication dialog.
constexpr auto kGrantLimit = std::chrono::minutes(2);

// Runs `args` (pkexec first) and waits, within the time the user has to answer; the exit
// status, or why there is none. `what` ends the texts the user reads: "权限未授予" and so on.
Result<int> runAuthenticated(std::vector<std::string> args, const std::string& what) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(fmt::format("{}: {}", args[0], std::strerror(rc)));
  const auto until = std::chrono::steady_clock::now() + kGrantLimit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return fail(fmt::format("waitpid: {}", std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGTERM);
      std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
      return fail("等待管理员认证超时，" + what);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // pkexec: 126 when the dialog was dismissed, 127 when authentication failed.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) return fail("管理员认证已取消或未通过，" + what);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PkexecElevator final : public Elevator {
 public:
  Result<> grantNetAdmin(const std::string& program) override {
    const std::string setcapHint = "sudo setcap cap_net_admin+ep " + program;
    const std::string pkexec = firstExecutable({"/usr/bin/pkexec", "/bin/pkexec"});
    if (pkexec.empty()) return fail("找不到 pkexec（PolicyKit），无法授予权限；请在终端运行：" + setcapHint);
    const std::string setcap = firstExecutable({"/usr/sbin/setcap", "/sbin/setcap"});
    if (setcap.empty()) return fail("找不到 setcap（libcap2-bin），无法授予权限；请安装 libcap2-bin 后重试");
    // One argument, absolute: never read as an option.
    if (!program.starts_with("/")) return fail("核心路径无效：" + program);
    auto code = runAuthenticated({pkexec, setcap, "cap_net_admin+ep", program}, "权限未授予");
    if (!code) return std::unexpected(code.error());
    if (*code == 0) return {};
    return fail(fmt::format("setcap 未能完成（退出码 {}），权限未授予；可在终端运行：{}", *code, setcapHint));
  }

  Result<> installCore(const std::string& program, const std::string& staged) override {
    const std::string pkexec = firstExecutable({"/usr/bin/pkexec", "/bin/pkexec"});
    if (pkexec.empty()) return fail("找不到 pkexec（PolicyKit），无法以管理员身份修复核心组件；请重新安装本软件");
    if (!program.starts_with("/") || !staged.starts_with("/")) return fail("核心组件修复路径无效：" + staged);
    auto code = runAuthenticated({pkexec, program, "--install-core", staged}, "核心组件未修复");
    if (!code) return std::unexpected(code.error());
    if (*code == 0) return {};
    return fail(fmt::format("以管理员身份修复核心组件未完成（退出码 {}）", *code));
  }

  Result<> runInstaller(const std::string& path) override {
    const std::string pkexec = firstExecutable({"/usr/bin/pkexec", "/bin/pkexec"});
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

}  // namespace

InstallerKind systemInstallerKind() { return InstallerKind::DebianPackage; }

Result<files::File> openInstallerHeld(const std::string& path) { return files::openRead(path); }

Elevator& systemElevator() {
  static PkexecElevator e;
  return e;
}

}  // namespace vlm::platform
