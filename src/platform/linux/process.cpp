/*
 * Starts child processes and lets callers wait for them or kill them. A start request is queued as
 * a job to one long-lived thread, which forks and execs while the caller blocks until the job is
 * done. The resulting child object holds a pidfd, which serves both for signalling and for waiting
 * with a time limit. Its exit code is stored once collected, and later calls answer from that.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/close_range.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

namespace vlm::platform {
namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Owns the pidfd and the duty to reap. Once code_ is set the process has been reaped and its pid
// may be reused, so both operations check it under mu_ first. Destroying the object closes the
// descriptor but neither kills nor reaps the child.
class LinuxChild final : public Child {
 public:
  LinuxChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~LinuxChild() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  int pid() const override { return pid_; }

  Result<> kill() override {
    std::lock_guard lock(mu_);
    if (code_) return {};
    // ESRCH means the process has already ended, which counts as success.
    if (pidfdSignal(pidfd_, SIGKILL) != 0 && errno != ESRCH) {
      return fail(fmt::format("kill {}: {}", pid_, std::strerror(errno)));
    }
    return {};
  }

  std::optional<int> waitFor(std::chrono::milliseconds limit) override {
    {
      std::lock_guard lock(mu_);
      if (code_) return code_;
    }
    // A pidfd becomes readable when its process ends. The lock is not held during the poll, so
    // another thread can still call kill.
    pollfd p{pidfd_, POLLIN, 0};
    int r;
    do {
      // poll takes an int, so the limit is capped at 2^30 ms, about 12 days.
      r = ::poll(&p, 1, static_cast<int>(std::min<long long>(limit.count(), 1LL << 30)));
    } while (r < 0 && errno == EINTR);
    // A timeout and a poll error both come back as no value.
    if (r <= 0) return std::nullopt;
    std::lock_guard lock(mu_);
    // Two waiting threads can both wake here; the first reaps and stores the code, and the second
    // must not call waitpid again.
    if (!code_) {
      int status = 0;
      pid_t got;
      do {
        got = ::waitpid(pid_, &status, 0);
      } while (got < 0 && errno == EINTR);
      // A normal exit with status 3 gives 3; death by a signal gives -1.
      code_ = got == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return code_;
  }

 private:
  pid_t pid_;
  int pidfd_;
  std::mutex mu_;
  std::optional<int> code_;
};

// Forks from one thread that lives as long as the process: the kernel's parent-death signal
// fires when the forking *thread* ends, so forking from short-lived call tasks would kill the
// child as soon as its task finished.
class LinuxLauncher final : public Launcher {
 public:
  LinuxLauncher() : thread_([this] { loop(); }) { thread_.detach(); }

  Result<std::shared_ptr<Child>> start(const LaunchSpec& spec) override {
    // Shared ownership keeps the job alive for both the caller and the forking thread.
    auto job = std::make_shared<Job>();
    job->spec = spec;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(job);
    }
    cv_.notify_all();
    std::unique_lock lock(job->mu);
    // The done flag covers a job that finishes before this wait begins.
    job->cv.wait(lock, [&] { return job->done; });
    return job->result;
  }

  Result<std::function<void()>> attach(Child& child) override {
    // The parent-death signal set at start is the binding; check the child is still there.
    int fd = pidfdOpen(child.pid());
    if (fd < 0) return fail(fmt::format("attach {}: {}", child.pid(), std::strerror(errno)));
    ::close(fd);
    return std::function<void()>([] {});
  }

 private:
  struct Job {
    LaunchSpec spec;
    Result<std::shared_ptr<Child>> result = fail("not started");
    bool done = false;
    std::mutex mu;
    std::condition_variable cv;
  };

  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      // No lock is held while spawning, so other callers can queue meanwhile; their starts run one
      // after another.
      auto r = spawn(job->spec);
      std::lock_guard lock(job->mu);
      job->result = std::move(r);
      job->done = true;
      job->cv.notify_all();
    }
  }

  static Result<std::shared_ptr<Child>> spawn(const LaunchSpec& spec) {
    int out = -1;
    if (!spec.outputFile.empty()) {
      // Earlier output is truncated and the file is created for its owner only. The descriptor
      // itself closes on exec, but the copies dup2 makes for the child's output stay open.
      out = ::open(spec.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0) return fail(fmt::format("open {}: {}", spec.outputFile, std::strerror(errno)));
    }
    // An error pipe tells the parent whether exec succeeded.
    int pipefd[2];
    // A successful exec closes the write end, so the parent reads zero bytes; a failed one sends
    // its errno through the pipe first.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
      if (out >= 0) ::close(out);
      return fail(fmt::format("pipe: {}", std::strerror(errno)));
    }
    std::vector<std::string> argvText{spec.path};
    argvText.insert(argvText.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    // These pointers refer into argvText, which must stay unchanged until exec.
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken before the fork because the death signal covers only a parent that ends after prctl;
    // the child compares this pid to catch an earlier end.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      ::close(pipefd[0]);
      ::close(pipefd[1]);
      if (out >= 0) ::close(out);
      return fail(fmt::format("fork: {}", std::strerror(e)));
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the client already ended
      ::setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int devnull = ::open("/dev/null", O_RDWR);
      if (devnull >= 0) ::dup2(devnull, 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      } else if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      // Nothing of the client's own (sockets, locks, logs) reaches the child.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execv(spec.path.c_str(), argv.data());
      int e = errno;
      (void)::write(pipefd[1], &e, sizeof e);
      ::_exit(127);
    }
    ::close(pipefd[1]);
    if (out >= 0) ::close(out);
    int childErr = 0;
    ssize_t n;
    do {
      n = ::read(pipefd[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    // The child that could not exec is reaped here, so it leaves no zombie.
    if (n == sizeof childErr) {
      ::waitpid(pid, nullptr, 0);
      return fail(fmt::format("fork/exec {}: {}", spec.path, std::strerror(childErr)));
    }
    // The child has not been reaped yet, so the pid still refers to it even if it has already
    // exited. Without a pidfd it could not be managed, so it is killed and reaped.
    int fd = pidfdOpen(pid);
    if (fd < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return fail(fmt::format("pidfd_open: {}", std::strerror(errno)));
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::shared_ptr<Child>(std::make_shared<LinuxChild>(pid, fd));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::thread thread_;
};

}  // namespace

Launcher& systemLauncher() {
  // Deliberately never deleted, since the detached thread keeps using the queue, mutex and
  // condition variable.
  static LinuxLauncher* launcher = new LinuxLauncher();  // lives until the process ends
  return *launcher;
}

}  // namespace vlm::platform
