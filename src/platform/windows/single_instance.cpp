// One copy per user session and data folder: a named mutex in the session's namespace, named
// after the identifier and the folder, is the lock (Windows releases it when the holder ends,
// however it ends). The first copy answers on a named pipe of the same name that refuses
// remote clients and other users; a later start writes one request and reads the one line
// back.
#include "platform/single_instance.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "platform/windows/wide.hpp"
#include "util/files.hpp"

namespace vlm::platform {
namespace {

constexpr auto kAskLimit = std::chrono::seconds(3);

// Kernel object names take no '\' and have a length limit: the folder enters as a digest.
std::string objectName(const std::string& dir, const std::string& id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  std::string folder = files::clean(dir);
  for (auto& c : folder) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // one folder, one name
  SHA256(reinterpret_cast<const unsigned char*>(folder.data()), folder.size(), digest);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return id + "-" + hex;
}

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
  WinInstanceLock(win::Handle mutex, std::wstring pipeName) : mutex_(std::move(mutex)), pipeName_(std::move(pipeName)) {}

  ~WinInstanceLock() override {
    stop_ = true;
    SetEvent(stopEvent_.get());
    if (thread_.joinable()) thread_.join();
  }

  void listen(std::function<std::string()> onActivate) override {
    stopEvent_ = win::Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopEvent_) return;
    thread_ = std::thread([this, onActivate = std::move(onActivate)] { serve(onActivate); });
  }

 private:
  void serve(const std::function<std::string()>& onActivate) {
    while (!stop_) {
      win::Handle pipe(CreateNamedPipeW(pipeName_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                        4096, 4096, 0, nullptr));
      if (!pipe) return;
      win::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED ov{};
      ov.hEvent = event.get();
      bool connected = ConnectNamedPipe(pipe.get(), &ov) != 0;
      if (!connected) {
        DWORD e = GetLastError();
        if (e == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (e == ERROR_IO_PENDING) {
          HANDLE waits[2] = {event.get(), stopEvent_.get()};
          if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            CancelIoEx(pipe.get(), &ov);
            return;
          }
          DWORD n = 0;
          connected = GetOverlappedResult(pipe.get(), &ov, &n, FALSE) != 0;
        }
      }
      if (connected && sameUser(pipe.get())) answer(pipe.get(), onActivate);
      DisconnectNamedPipe(pipe.get());
    }
  }

  // The default access list of a pipe lets every local user read from it; only the same user
  // gets an answer.
  static bool sameUser(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid)) return false;
    win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    return userSid(process.get()) == userSid(GetCurrentProcess());
  }

  static std::string userSid(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    win::Handle owned(token);
    char buf[256];
    DWORD n = 0;
    if (!GetTokenInformation(token, TokenUser, buf, sizeof buf, &n)) return {};
    auto* user = reinterpret_cast<TOKEN_USER*>(buf);
    DWORD len = GetLengthSid(user->User.Sid);
    return std::string(static_cast<const char*>(user->User.Sid), len);
  }

  void answer(HANDLE pipe, const std::function<std::string()>& onActivate) {
    auto deadline = std::chrono::steady_clock::now() + kAskLimit;
    win::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    char buf[64];
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD n = 0;
    bool got = ReadFile(pipe, buf, sizeof buf, &n, &ov) != 0 ||
               (GetLastError() == ERROR_IO_PENDING && finish(pipe, ov, n, deadline));
    if (!got || n == 0) return;
    std::string reply = onActivate() + "\n";
    OVERLAPPED wov{};
    ResetEvent(event.get());
    wov.hEvent = event.get();
    DWORD written = 0;
    if (!WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, &wov) && GetLastError() == ERROR_IO_PENDING) {
      finish(pipe, wov, written, deadline);
    }
    FlushFileBuffers(pipe);
  }

  win::Handle mutex_;
  std::wstring pipeName_;
  win::Handle stopEvent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string askFirst(const std::wstring& pipeName) {
  auto deadline = std::chrono::steady_clock::now() + kAskLimit;
  // The first copy may hold the lock but not listen yet, or be answering another start.
  while (std::chrono::steady_clock::now() < deadline) {
    win::Handle pipe(CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr));
    if (!pipe) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    win::Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    static constexpr char kAsk[] = "activate\n";
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD n = 0;
    if (!WriteFile(pipe.get(), kAsk, sizeof kAsk - 1, &n, &ov) &&
        (GetLastError() != ERROR_IO_PENDING || !finish(pipe.get(), ov, n, deadline))) {
      return {};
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
    return out;
  }
  return {};
}

}  // namespace

Result<std::variant<std::unique_ptr<InstanceLock>, SecondStart>> acquireInstance(const std::string& dir,
                                                                                 const std::string& id) {
  if (auto r = files::makeDirs(dir, 0700); !r) return std::unexpected(r.error());
  std::string name = objectName(dir, id);
  std::wstring pipeName = win::wide("\\\\.\\pipe\\" + name);
  // What counts is that the object exists (some copy holds it open), not which thread owns it:
  // ownership would end with the thread that took it.
  HANDLE m = CreateMutexW(nullptr, FALSE, win::wide("Local\\" + name).c_str());
  if (!m) return fail(win::errorText(fmt::format("lock {}", name)));
  win::Handle mutex(m);
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unique_ptr<InstanceLock>(new WinInstanceLock(std::move(mutex), std::move(pipeName)));
  }
  // The mutex outlives a holder only while another start has it open: ask whoever answers.
  mutex.reset();
  return SecondStart{askFirst(pipeName)};
}

}  // namespace vlm::platform
