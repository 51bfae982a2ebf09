// Children on Windows: started suspended without a console window, put into the client's one
// kill-on-close job object before their first instruction runs, then resumed. The job's handle
// is never closed by us: Windows closes it when the client ends, however it ends, and the job
// then kills every process in it. A child is killed and waited for through its process
// handle, which can never name a later process that reused the id.
#include "platform/process.hpp"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/windows/command_line.hpp"
#include "platform/windows/wide.hpp"

namespace vlm::platform {
namespace {

Result<HANDLE> clientJob() {
  static std::once_flag once;
  static HANDLE job = nullptr;
  static DWORD error = 0;
  std::call_once(once, [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!j) {
      error = GetLastError();
      return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      error = GetLastError();
      CloseHandle(j);
      return;
    }
    job = j;
  });
  if (!job) return fail(win::errorText("CreateJobObject", error));
  return job;
}

class WinChild final : public Child {
 public:
  WinChild(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  int pid() const override { return static_cast<int>(pid_); }
  HANDLE handle() const { return process_.get(); }

  Result<> kill() override {
    std::lock_guard lock(mu_);
    if (code_ || WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return {};
    if (!TerminateProcess(process_.get(), 1)) {
      DWORD e = GetLastError();
      // Access is refused to a process that is already on its way out.
      if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return fail(win::errorText(fmt::format("kill {}", pid_), e));
    }
    killed_ = true;
    return {};
  }

  std::optional<int> waitFor(std::chrono::milliseconds limit) override {
    {
      std::lock_guard lock(mu_);
      if (code_) return code_;
    }
    DWORD ms = static_cast<DWORD>(std::min<long long>(std::max<long long>(limit.count(), 0), 0x7fffffff));
    if (WaitForSingleObject(process_.get(), ms) != WAIT_OBJECT_0) return std::nullopt;
    std::lock_guard lock(mu_);
    if (!code_) {
      DWORD code = 0;
      code_ = !killed_ && GetExitCodeProcess(process_.get(), &code) ? static_cast<int>(code) : -1;
    }
    return code_;
  }

 private:
  win::Handle process_;
  DWORD pid_;
  std::mutex mu_;
  bool killed_ = false;
  std::optional<int> code_;
};

win::Handle inheritable(HANDLE h) {
  if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return win::Handle(h);
}

class WinLauncher final : public Launcher {
 public:
  Result<std::shared_ptr<Child>> start(const LaunchSpec& spec) override {
    auto job = clientJob();
    if (!job) return std::unexpected(job.error());
    win::Handle nul = inheritable(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
    if (!nul) return fail(win::errorText("open NUL"));
    win::Handle out;
    if (!spec.outputFile.empty()) {
      out = inheritable(CreateFileW(win::nativePath(spec.outputFile).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
      if (!out) return fail(win::errorText(fmt::format("open {}", spec.outputFile)));
    }
    HANDLE sink = out ? out.get() : nul.get();

    // Only these two handles reach the child: nothing else of the client's (sockets, files).
    HANDLE inherit[2] = {nul.get(), sink};
    const DWORD inheritCount = sink == nul.get() ? 1 : 2;
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::string attrBuf(attrSize, '\0');
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return fail(win::errorText("attribute list"));
    struct AttrGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST a;
      ~AttrGuard() { DeleteProcThreadAttributeList(a); }
    } guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, inheritCount * sizeof(HANDLE),
                                   nullptr, nullptr)) {
      return fail(win::errorText("attribute list"));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = sink;
    si.StartupInfo.hStdError = sink;
    si.lpAttributeList = attrs;

    std::vector<std::string> argv{spec.path};
    argv.insert(argv.end(), spec.args.begin(), spec.args.end());
    std::wstring cmd = win::wide(win::commandLine(argv));
    std::wstring app = win::nativePath(spec.path);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &si.StartupInfo, &pi)) {
      return fail(win::errorText(fmt::format("start {}", spec.path)));
    }
    win::Handle thread(pi.hThread);
    auto child = std::make_shared<WinChild>(pi.hProcess, pi.dwProcessId);
    if (!AssignProcessToJobObject(*job, pi.hProcess)) {
      auto e = win::errorText("AssignProcessToJobObject");
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 5000);
      return fail(e);
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      auto e = win::errorText("ResumeThread");
      (void)child->kill();
      child->wait();
      return fail(e);
    }
    return std::shared_ptr<Child>(child);
  }

  Result<std::function<void()>> attach(Child& child) override {
    auto* c = dynamic_cast<WinChild*>(&child);
    if (!c) return fail(fmt::format("attach {}: not a child of this launcher", child.pid()));
    auto job = clientJob();
    if (!job) return std::unexpected(job.error());
    BOOL in = FALSE;
    if (!IsProcessInJob(c->handle(), *job, &in)) return fail(win::errorText(fmt::format("attach {}", child.pid())));
    if (!in) return fail(fmt::format("attach {}: the process is not in the client's job", child.pid()));
    // The job itself is the binding, for as long as the client runs: nothing to release.
    return std::function<void()>([] {});
  }
};

}  // namespace

Launcher& systemLauncher() {
  static WinLauncher* launcher = new WinLauncher();  // lives until the process ends
  return *launcher;
}

}  // namespace vlm::platform
