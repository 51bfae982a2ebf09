// One copy per user session and data folder: a named mutex in the session's namespace, named
// after the identifier and the folder, is the lock (Windows releases it when the holder ends,
// however it ends). The first copy answers on a named pipe that carries the session in its name.
//
// Both objects are owned by and open to the user alone (the user's SID is the same in an
// elevated and a normal token, so either kind of copy reaches the other's), labelled so a normal
// copy may write to an elevated one's. The pipe is made once, as its name's first instance (a
// program that took the name first is found out, not served by), and kept for every later start.
// A later start asks for identification only, so the answer's writer cannot act in its name,
// and talks only to a pipe whose server runs as the same user.
#include "platform/single_instance.hpp"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "platform/windows/instance_names.hpp"
#include "platform/windows/wide.hpp"
#include "util/files.hpp"

namespace vlm::platform {
namespace win {

// Kernel object names take no '\' and have a length limit: the folder enters as a digest.
std::string instanceObjectName(const std::string& dir, const std::string& id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  std::string folder = files::clean(dir);
  for (auto& c : folder) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // one folder, one name
  SHA256(reinterpret_cast<const unsigned char*>(folder.data()), folder.size(), digest);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return id + "-" + hex;
}

std::wstring instancePipeName(const std::string& dir, const std::string& id) {
  // Pipe names are machine-wide: the session keeps two signed-in users' copies apart.
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return wide(fmt::format("\\\\.\\pipe\\{}-s{}", instanceObjectName(dir, id), session));
}

}  // namespace win

namespace {

constexpr auto kAskLimit = std::chrono::seconds(3);
// A quit runs the whole shutdown path (the core stopped, the proxy restored, calls drained).
constexpr auto kQuitLimit = std::chrono::seconds(45);

// The user SID of a process's token as bytes; empty when the token cannot be read.
std::string userSid(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  win::Handle owned(token);
  char buf[256];
  DWORD n = 0;
  if (!GetTokenInformation(token, TokenUser, buf, sizeof buf, &n)) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buf);
  return std::string(static_cast<const char*>(user->User.Sid), GetLengthSid(user->User.Sid));
}

// The owner SID of a kernel object as bytes; empty when it cannot be read.
std::string ownerSid(HANDLE object) {
  DWORD need = 0;
  GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION, nullptr, 0, &need);
  if (need == 0 || need > 64 * 1024) return {};
  std::string sd(need, '\0');
  if (!GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION, sd.data(), need, &need)) return {};
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted) || !owner) return {};
  return std::string(static_cast<const char*>(owner), GetLengthSid(owner));
}

// Owned by and open to this user alone, writable from a normal copy when made by an elevated one.
class UserOnly {
 public:
  UserOnly() {
    std::string me = userSid(GetCurrentProcess());
    LPWSTR text = nullptr;
    if (me.empty() || !ConvertSidToStringSidW(reinterpret_cast<PSID>(me.data()), &text)) return;
    std::wstring sid = text;
    LocalFree(text);
    std::wstring base = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW((base + L"S:(ML;;NW;;;ME)").c_str(), SDDL_REVISION_1, &sd_, nullptr)) {
      ConvertStringSecurityDescriptorToSecurityDescriptorW(base.c_str(), SDDL_REVISION_1, &sd_, nullptr);
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = sd_;
    attributes_.bInheritHandle = FALSE;
  }
  ~UserOnly() { LocalFree(sd_); }
  UserOnly(const UserOnly&) = delete;
  UserOnly& operator=(const UserOnly&) = delete;
  bool ok() const { return sd_ != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Waits for an overlapped operation on `h` until `deadline`; false when it did not finish.
bool finish(HANDLE h, OVERLAPPED& ov, DWORD& n, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (WaitForSingleObject(ov.hEvent, static_cast<DWORD>(std::max<long long>(left.count(), 0))) != WAIT_OBJECT_0) {
    CancelIoEx(h, &ov);
    GetOverlappedResult(h, &ov, &n, TRUE);
    return false;
  }
  return GetOverlappedResult(h, &ov, &n, FALSE) != 0;
}

class WinInstanceLock final : public InstanceLock {
 public:
  WinInstanceLock(win::Handle mutex, win::Handle pipe) : mutex_(std::move(mutex)), pipe_(std::move(pipe)) {}

  ~WinInstanceLock() override {
    stop_ = true;
    if (stopEvent_) SetEvent(stopEvent_.get());
    if (thread_.joinable()) thread_.join();
  }

  void listen(std::function<std::string(InstanceRequest)> answer) override {
    stopEvent_ = win::Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopEvent_) return;
    thread_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
  }

 private:
  // One pipe instance, connected, answered and disconnected in turn: it is never closed while
  // this copy runs, so its name is never free for another program to take.
  void serve(const std::function<std::string(InstanceRequest)>& answer) {
    HANDLE pipe = pipe_.get();
    while (!stop_) {
      win::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      bool connected = ConnectNamedPipe(pipe, &ov) != 0;
      if (!connected) {
        DWORD e = GetLastError();
        if (e == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (e == ERROR_IO_PENDING) {
          HANDLE waits[2] = {event.get(), stopEvent_.get()};
          if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &ov);
            DWORD n = 0;
            GetOverlappedResult(pipe, &ov, &n, TRUE);
            return;
          }
          DWORD n = 0;
          connected = GetOverlappedResult(pipe, &ov, &n, FALSE) != 0;
        } else {
          return;
        }
      }
      if (connected && clientIsSameUser(pipe)) reply(pipe, answer);
      DisconnectNamedPipe(pipe);
    }
  }

  // The access list already keeps other users out; the client's own token says so again.
  static bool clientIsSameUser(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid)) return false;
    win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    std::string theirs = userSid(process.get());
    return !theirs.empty() && theirs == userSid(GetCurrentProcess());
  }

  void reply(HANDLE pipe, const std::function<std::string(InstanceRequest)>& answer) {
    auto deadline = std::chrono::steady_clock::now() + kAskLimit;
    win::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    char buf[64];
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD n = 0;
    bool got = ReadFile(pipe, buf, sizeof buf, &n, &ov) != 0 ||
               (GetLastError() == ERROR_IO_PENDING && finish(pipe, ov, n, deadline));
    if (!got || n == 0) return;
    std::string line = answer(parseRequestLine(std::string_view(buf, n))) + "\n";
    OVERLAPPED wov{};
    ResetEvent(event.get());
    wov.hEvent = event.get();
    DWORD written = 0;
    if (!WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &written, &wov) && GetLastError() == ERROR_IO_PENDING) {
      finish(pipe, wov, written, deadline);
    }
    FlushFileBuffers(pipe);
  }

  win::Handle mutex_;
  win::Handle pipe_;
  win::Handle stopEvent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const char kForeignPipe[] = "Velmora 的单实例管道被另一个用户的程序占用，已拒绝与其通信";

// Puts `request` to the first copy and returns its answer; for quit, also whether it ended.
// `names`: where to look, best first (a copy of an earlier version answers at a name without
// the session).
// Whether the first copy has ended: its process has, or its lock is gone (no copy holds the
// mutex open any more; a start that only asks holds it for a moment at most).
bool firstEnded(HANDLE server, const std::wstring& mutexName) {
  if (server && WaitForSingleObject(server, 0) == WAIT_OBJECT_0) return true;
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, mutexName.c_str());
  if (m) {
    CloseHandle(m);
    return false;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND;
}

Result<SecondStart> askFirst(const std::vector<std::wstring>& names, const std::wstring& mutexName, InstanceRequest request) {
  auto deadline = std::chrono::steady_clock::now() + kAskLimit;
  // The first copy may hold the lock but not listen yet, or be answering another start.
  for (size_t attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
    const std::wstring& pipeName = names[attempt % names.size()];
    win::Handle pipe(CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!pipe) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Whoever made the pipe must be this user: its process's token says so, or, where an
    // elevated server's token cannot be read, the pipe's owner (which only this user can be).
    ULONG pid = 0;
    win::Handle server;
    if (GetNamedPipeServerProcessId(pipe.get(), &pid)) {
      server = win::Handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
      if (!server) server = win::Handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    }
    // This start was just made by the user, so it may hand the foreground on: the first copy
    // can then bring its window to the front instead of only flashing in the taskbar.
    if (pid) AllowSetForegroundWindow(pid);
    const std::string me = userSid(GetCurrentProcess());
    std::string theirs = server ? userSid(server.get()) : std::string();
    if (theirs.empty()) theirs = ownerSid(pipe.get());
    if (me.empty() || theirs != me) return fail(kForeignPipe);

    win::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const std::string ask = requestLine(request);
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD n = 0;
    if (!WriteFile(pipe.get(), ask.data(), static_cast<DWORD>(ask.size()), &n, &ov) &&
        (GetLastError() != ERROR_IO_PENDING || !finish(pipe.get(), ov, n, deadline))) {
      return SecondStart{};
    }
    std::string out;
    char buf[4096];
    while (out.size() < 4096) {
      OVERLAPPED rov{};
      ResetEvent(event.get());
      rov.hEvent = event.get();
      DWORD got = 0;
      if (!ReadFile(pipe.get(), buf, sizeof buf, &got, &rov) &&
          (GetLastError() != ERROR_IO_PENDING || !finish(pipe.get(), rov, got, deadline))) {
        break;
      }
      if (got == 0) break;
      out.append(buf, got);
      if (out.back() == '\n') break;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    SecondStart second{out};
    if (request == InstanceRequest::quit) {
      pipe.reset();
      // A copy that agreed gets the time its shutdown takes; one that did not (an earlier
      // version knows no quit) or that hangs is ended: the last resort, and only ever this
      // user's copy in this session, the one its pipe led to. Its proxy setting, left behind,
      // is restored at the client's next start.
      auto until = std::chrono::steady_clock::now() + kQuitLimit;
      if (out == kQuitting) {
        while (!(second.ended = firstEnded(server.get(), mutexName)) && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      if (!second.ended && server && pid != GetCurrentProcessId() && TerminateProcess(server.get(), 1)) {
        second.forced = true;
        second.ended = WaitForSingleObject(server.get(), 10000) == WAIT_OBJECT_0;
      }
    }
    return second;
  }
  return SecondStart{};
}

}  // namespace

Result<std::variant<std::unique_ptr<InstanceLock>, SecondStart>> acquireInstance(const std::string& dir,
                                                                                 const std::string& id,
                                                                                 InstanceRequest request) {
  if (auto r = files::makeDirs(dir, 0700); !r) return std::unexpected(r.error());
  std::string name = win::instanceObjectName(dir, id);
  std::wstring pipeName = win::instancePipeName(dir, id);
  UserOnly security;
  if (!security.ok()) return fail(win::errorText("单实例锁的访问权限无法设置"));
  // What counts is that the object exists (some copy holds it open), not which thread owns it:
  // ownership would end with the thread that took it.
  SetLastError(ERROR_SUCCESS);
  HANDLE m = CreateMutexW(security.attributes(), FALSE, win::wide("Local\\" + name).c_str());
  DWORD made = GetLastError();
  // Access denied: the object exists, made by a copy (an older one, or one of another user of
  // this session) whose access list leaves us out. Whoever answers the pipe is then asked.
  if (!m && made != ERROR_ACCESS_DENIED) return fail(win::errorText(fmt::format("lock {}", name), made));
  win::Handle mutex(m);
  if (m && made != ERROR_ALREADY_EXISTS) {
    // Holding a new lock, no copy of ours can have made the pipe: a pipe of that name is
    // someone else's. (The first-instance flag below says the same on Windows; asking first
    // also holds where that flag is not enforced.) Nothing is sent to it.
    HANDLE probe = CreateFileW(pipeName.c_str(), 0, 0, nullptr, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    DWORD probed = GetLastError();
    if (probe != INVALID_HANDLE_VALUE) CloseHandle(probe);
    if (probe != INVALID_HANDLE_VALUE || probed == ERROR_PIPE_BUSY || probed == ERROR_ACCESS_DENIED) {
      return fail("Velmora 的单实例管道已被其他程序占用，为安全起见不会使用它");
    }
    win::Handle pipe(CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096,
                                      0, security.attributes()));
    if (!pipe) {
      if (GetLastError() == ERROR_ACCESS_DENIED) return fail("Velmora 的单实例管道已被其他程序占用，为安全起见不会使用它");
      return fail(win::errorText("单实例管道无法创建"));
    }
    return std::unique_ptr<InstanceLock>(new WinInstanceLock(std::move(mutex), std::move(pipe)));
  }
  // The mutex outlives a holder only while another start has it open: ask whoever answers.
  mutex.reset();
  auto second = askFirst({pipeName, win::wide("\\\\.\\pipe\\" + name)}, win::wide("Local\\" + name), request);
  if (!second) return std::unexpected(second.error());
  return *second;
}

}  // namespace vlm::platform
