// Inside the Linux window module, shared by its files only (not a public header): the run of
// one window and the queue that carries every other thread's work to the GTK thread, the
// shell context the back end calls, and what each part of the window offers the others.
// gtk_window.cpp holds the run and the shell context, gtk_webview.cpp the web view and the
// bridge, gtk_dialogs.cpp the save dialog, gtk_attention.cpp urgency and notifications.
//
// Threading: GTK may only be touched on the thread running `runWindow`. Everything that comes
// from other threads (bridge replies, events, shell calls, signals) is queued as a task and
// run there by an idle source, strictly in arrival order. A run's queue stops accepting work
// once the run tears down, so late callers get a quick answer instead of a hang.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "platform/window.hpp"

namespace vlm::platform::gtkwin {

using namespace std::chrono_literals;

// Queries answer in microseconds when the loop is free; this only bounds a stuck loop.
inline constexpr auto kQueryLimit = 5s;
// The save dialog waits for a person.
inline constexpr auto kDialogLimit = 10min;
void logLine(std::string_view text);

// Runs a callback of the caller's, keeping exceptions from unwinding through GTK frames.
template <typename F>
bool guarded(std::string_view what, F&& fn) {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (const std::exception& e) {
    logLine(fmt::format("{} failed: {}", what, e.what()));
  } catch (...) {
    logLine(fmt::format("{} failed", what));
  }
  return false;
}

std::string dumpAscii(const nlohmann::json& value);

// A blocking caller waits on one of these; whoever owns the last `Settler` answers it, and a
// task dropped unrun (the run ended) answers "no value" so the caller returns at once.
template <typename T>
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool settled = false;

  void settle(std::optional<T> v) {
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      value = std::move(v);
      settled = true;
    }
    cv.notify_all();
  }

  // nullopt on timeout; an engaged optional holding nullopt when dropped unanswered.
  std::optional<std::optional<T>> waitFor(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, limit, [&] { return settled; })) return std::nullopt;
    return value;
  }
};

template <typename T>
struct Settler {
  std::shared_ptr<Pending<T>> pending;

  explicit Settler(std::shared_ptr<Pending<T>> p) : pending(std::move(p)) {}
  Settler(Settler&&) noexcept = default;
  Settler& operator=(Settler&&) noexcept = default;
  Settler(const Settler&) = delete;
  Settler& operator=(const Settler&) = delete;
  ~Settler() {
    if (pending) pending->settle(std::nullopt);
  }
  void operator()(T v) {
    if (pending) pending->settle(std::move(v));
  }
};

using Task = std::move_only_function<void()>;

struct Run {
  WindowOptions options;
  std::thread::id mainThread = std::this_thread::get_id();

  std::mutex mutex;  // guards the three fields below
  std::deque<Task> tasks;
  guint idleSource = 0;
  bool accepting = true;

  // Set on the GTK thread once the window is on its way out; other threads read it to stop
  // waiting on a loop that is busy running the shutdown hook.
  std::atomic<bool> closing{false};

  // GTK-thread state.
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool startupDone = false;
  bool shutdownAfterStartup = false;
  bool quitAfterStartup = false;
  bool askingBeforeClose = false;
  std::uint64_t pageGeneration = 0;
  std::vector<GtkWidget*> dialogs;
  int pageRestarts = 0;
  guint unresponsiveTimer = 0;

  bool onMainThread() const { return std::this_thread::get_id() == mainThread; }
};

std::shared_ptr<Run> currentRun();
// Queues `task` for the GTK thread. False (and the task dropped) once the run has ended.
bool post(Run& run, Task task);
gboolean drainOne(gpointer data);
void stopAccepting(Run& run);

enum class CallError { closed, closing, timeout };

// Runs `fn` on the GTK thread and waits for its answer; directly when already there.
template <typename T, typename F>
std::expected<T, CallError> callOnLoop(const std::shared_ptr<Run>& run, F fn,
                                       std::chrono::steady_clock::duration limit) {
  if (!run) return std::unexpected(CallError::closed);
  if (run->onMainThread()) return fn();
  if (run->closing.load()) return std::unexpected(CallError::closing);
  auto pending = std::make_shared<Pending<T>>();
  bool queued = post(*run, [settle = Settler<T>(pending), fn = std::move(fn)]() mutable { settle(fn()); });
  if (!queued) return std::unexpected(CallError::closed);
  auto answer = pending->waitFor(limit);
  if (!answer) return std::unexpected(CallError::timeout);
  if (!*answer) return std::unexpected(run->closing.load() ? CallError::closing : CallError::closed);
  return std::move(**answer);
}

std::string callErrorText(CallError e);

// The shell context the hooks receive. One instance lives for the whole process, so a
// reference kept by the back end stays valid after `runWindow` returns; it always acts on the
// window running at the time of the call.
class GtkShell final : public ShellContext {
 public:
  void minimise() override;
  bool isMinimised() override;
  std::pair<int, int> size() override;
  void setSize(int width, int height) override;
  void quit() override;
  Result<> setClipboardText(const std::string& text) override;
  Result<std::string> saveFileDialog(const SaveDialogOptions& options) override;
  void emit(const std::string& name, const nlohmann::json& data) override;
  void requestAttention(bool on) override;
  void showNotification(const std::string& title, const std::string& body) override;
};

GtkShell& shell();

// GTK-thread helpers (gtk_window.cpp).
void rememberSize(Run& run);
bool windowMinimised(Run& run);
void evaluate(Run& run, const std::string& script);
void closeDialogs(Run& run);
void requestClose(Run& run);
void requestShutdown(Run& run);
void runStartup(Run& run);

// The web view (gtk_webview.cpp): the window with its page and bridge, and its end.
Result<> buildWindow(Run& run);
void teardown(Run& run);
std::string displayDetail();

}  // namespace vlm::platform::gtkwin
