// The desktop window on Linux: a GTK 3 window holding one WebKitGTK view that shows the
// embedded page from the private "velmora" scheme.
//
// Threading: GTK may only be touched on the thread running `runWindow`. Everything that comes
// from other threads (bridge replies, events, shell calls, signals) is queued as a task and
// run there by an idle source, strictly in arrival order. A run's queue stops accepting work
// once the run tears down, so late callers get a quick answer instead of a hang.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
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

namespace vlm::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kScheme = "velmora";
constexpr std::string_view kAppPrefix = "velmora://app/";
constexpr const char* kAppUri = "velmora://app/";
constexpr const char* kMessageHandler = "velmora";
constexpr const char* kContentPolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-src https:; "
    "frame-ancestors 'none'";

// Queries answer in microseconds when the loop is free; this only bounds a stuck loop.
constexpr auto kQueryLimit = 5s;
// The save dialog waits for a person.
constexpr auto kDialogLimit = 10min;
// A page that stays unresponsive this long is restarted.
constexpr guint kUnresponsiveSeconds = 15;
// Crash recovery reloads the page at most this many times per run.
constexpr int kMaxPageRestarts = 3;

void logLine(std::string_view text) {
  fmt::print(stderr, "velmora window: {}\n", text);
}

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

std::string dumpAscii(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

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

std::mutex gCurrentMutex;
std::shared_ptr<Run> gCurrent;

// The last size seen, kept past the run so late size queries still get a sensible answer.
std::atomic<int> gLastWidth{0}, gLastHeight{0};

std::shared_ptr<Run> currentRun() {
  std::lock_guard lock(gCurrentMutex);
  return gCurrent;
}

gboolean drainOne(gpointer data);

// Queues `task` for the GTK thread. False (and the task dropped) once the run has ended.
bool post(Run& run, Task task) {
  {
    std::lock_guard lock(run.mutex);
    if (run.accepting) {
      run.tasks.push_back(std::move(task));
      if (run.idleSource == 0) run.idleSource = g_idle_add_full(G_PRIORITY_DEFAULT, drainOne, &run, nullptr);
      return true;
    }
  }
  return false;  // `task` is destroyed here, outside the lock: its settlers may wake waiters
}

// One task per dispatch, re-arming a fresh source each time: a task that spins a nested loop
// (a modal dialog, clipboard storing) must not hold up tasks queued meanwhile.
gboolean drainOne(gpointer data) {
  auto& run = *static_cast<Run*>(data);
  Task task;
  {
    std::lock_guard lock(run.mutex);
    run.idleSource = 0;
    if (run.tasks.empty()) return G_SOURCE_REMOVE;
    task = std::move(run.tasks.front());
    run.tasks.pop_front();
    if (!run.tasks.empty()) run.idleSource = g_idle_add_full(G_PRIORITY_DEFAULT, drainOne, &run, nullptr);
  }
  guarded("queued task", [&] { task(); });
  return G_SOURCE_REMOVE;
}

void stopAccepting(Run& run) {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(run.mutex);
    run.accepting = false;
    dropped.swap(run.tasks);
    if (run.idleSource != 0) g_source_remove(run.idleSource);
    run.idleSource = 0;
  }
  dropped.clear();
}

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

std::string callErrorText(CallError e) {
  switch (e) {
    case CallError::closed: return "窗口已关闭";
    case CallError::closing: return "窗口正在关闭";
    case CallError::timeout: return "窗口没有及时响应";
  }
  return "窗口已关闭";
}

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

GtkShell& shell() {
  static auto* instance = new GtkShell();  // never destroyed: late calls from other threads
  return *instance;
}

// ---- GTK-thread helpers ----

void rememberSize(Run& run) {
  if (!run.window) return;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(run.window), &w, &h);
  if (w > 0 && h > 0) {
    gLastWidth = w;
    gLastHeight = h;
  }
}

bool windowMinimised(Run& run) {
  if (!run.window || !gtk_widget_get_visible(run.window)) return true;
  GdkWindow* gdkWindow = gtk_widget_get_window(run.window);
  if (!gdkWindow) return true;
  // Wayland compositors never tell a client that it was iconified, so there "minimised" can
  // only mean hidden or withdrawn; on X11 the iconified state is reported.
  GdkWindowState state = gdk_window_get_state(gdkWindow);
  return (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0;
}

void evaluate(Run& run, const std::string& script) {
  if (!run.view) return;
  webkit_web_view_evaluate_javascript(
      run.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) {
          logLine(fmt::format("script in page failed: {}", error->message));
          g_error_free(error);
        }
      },
      nullptr);
}

void closeDialogs(Run& run) {
  auto dialogs = std::move(run.dialogs);
  run.dialogs.clear();
  for (GtkWidget* d : dialogs) gtk_widget_destroy(d);
}

// The window goes away at once; the shutdown hook then runs from the queue and the loop ends.
void beginShutdown(Run& run) {
  if (run.closing.load()) return;
  run.closing = true;
  rememberSize(run);
  closeDialogs(run);
  if (run.window) gtk_widget_hide(run.window);
  gdk_display_flush(gdk_display_get_default());
  post(run, [&run] {
    if (run.options.hooks.shutdown) guarded("shutdown hook", [&] { run.options.hooks.shutdown(shell()); });
    if (run.loop) g_main_loop_quit(run.loop);
  });
}

// A close asked for by the user or the back end: the before-close hook may keep the window.
void requestClose(Run& run) {
  if (run.closing.load()) return;
  if (!run.startupDone) {
    run.quitAfterStartup = true;
    return;
  }
  // The hook may spin a nested loop (a dialog of its own) in which another close arrives.
  if (run.askingBeforeClose) return;
  bool keep = false;
  if (run.options.hooks.beforeClose) {
    run.askingBeforeClose = true;
    guarded("before-close hook", [&] { keep = run.options.hooks.beforeClose(shell()); });
    run.askingBeforeClose = false;
  }
  if (!keep) beginShutdown(run);
}

// A close from a signal: nobody is asked.
void requestShutdown(Run& run) {
  if (run.closing.load()) return;
  if (!run.startupDone) {
    run.shutdownAfterStartup = true;
    return;
  }
  beginShutdown(run);
}

void runStartup(Run& run) {
  if (run.options.hooks.startup) guarded("startup hook", [&] { run.options.hooks.startup(shell()); });
  run.startupDone = true;
  if (run.shutdownAfterStartup) {
    beginShutdown(run);
  } else if (run.quitAfterStartup) {
    requestClose(run);
  }
}

// ---- the save dialog ----

using DialogOutcome = std::expected<std::string, Error>;
using DialogDone = std::move_only_function<void(DialogOutcome)>;

std::atomic<std::uint64_t> gNextDialogId{1};

struct DialogState {
  Run* run;
  std::uint64_t id;
  DialogDone done;
  bool answered = false;

  void answer(DialogOutcome outcome) {
    if (answered) return;
    answered = true;
    if (done) done(std::move(outcome));
    done = nullptr;  // whatever it holds (a waiter's settler) is released now, not at finalize
  }
};

DialogState* dialogState(GtkWidget* dialog) {
  return static_cast<DialogState*>(g_object_get_data(G_OBJECT(dialog), "velmora-dialog"));
}

void closeDialog(Run& run, std::uint64_t id) {
  for (GtkWidget* d : run.dialogs) {
    if (DialogState* s = dialogState(d); s && s->id == id) {
      gtk_widget_destroy(d);
      return;
    }
  }
}

void addPatterns(GtkFileFilter* filter, std::string_view patterns) {
  // Several patterns may share one filter, separated by ';' ("*.yaml;*.yml").
  while (!patterns.empty()) {
    std::size_t cut = patterns.find(';');
    std::string_view one = patterns.substr(0, cut);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (!one.empty()) gtk_file_filter_add_pattern(filter, std::string(one).c_str());
    if (cut == std::string_view::npos) break;
    patterns.remove_prefix(cut + 1);
  }
}

// Opens the dialog without waiting; `done` gets the outcome exactly once: the path, "" when
// the user cancelled, or an error when the dialog was taken down without an answer.
GtkWidget* openSaveDialog(Run& run, const SaveDialogOptions& options, std::uint64_t id, DialogDone done) {
  if (!run.window || run.closing.load()) {
    done(std::unexpected(Error(run.closing.load() ? "窗口正在关闭" : "窗口已关闭")));
    return nullptr;
  }
  std::string title = options.title.empty() ? std::string("保存文件") : options.title;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), GTK_WINDOW(run.window),
                                                  GTK_FILE_CHOOSER_ACTION_SAVE, "取消(_C)", GTK_RESPONSE_CANCEL,
                                                  "保存(_S)", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (const char* home = g_get_home_dir()) gtk_file_chooser_set_current_folder(chooser, home);
  if (!options.defaultFilename.empty()) gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
  for (const auto& [name, pattern] : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    addPatterns(filter, pattern);
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }

  g_object_set_data_full(G_OBJECT(dialog), "velmora-dialog", new DialogState{&run, id, std::move(done)},
                         [](gpointer p) { delete static_cast<DialogState*>(p); });
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                     std::string path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         path = f;
                         g_free(f);
                       }
                     }
                     if (DialogState* s = dialogState(GTK_WIDGET(d))) s->answer(std::move(path));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   nullptr);
  // Taken down without a response (shutdown, timeout): the waiter hears it now, since the
  // object itself may be finalized later.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* d, gpointer) {
                     DialogState* s = dialogState(d);
                     if (!s) return;
                     std::erase(s->run->dialogs, d);
                     s->answer(std::unexpected(Error("保存对话框已关闭")));
                   }),
                   nullptr);
  run.dialogs.push_back(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return dialog;
}

// ---- the page ----

void finishNotFound(WebKitURISchemeRequest* request, const std::string& what) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "找不到页面资源：%s", what.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view uriView = uri ? uri : "";
  if (!uriView.starts_with(kAppPrefix)) {
    finishNotFound(request, std::string(uriView));
    return;
  }
  GError* parseError = nullptr;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, &parseError);
  if (!parsed) {
    g_error_free(parseError);
    finishNotFound(request, std::string(uriView));
    return;
  }
  // The path comes back percent-decoded; one that decodes to a NUL byte or to invalid UTF-8
  // fails the parse above. Lookups are exact, so "/../" tricks find nothing.
  std::string path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  if (path.empty() || path == "/") path = "/index.html";

  std::optional<Asset> asset;
  if (run.options.asset) guarded("asset lookup", [&] { asset = run.options.asset(path); });
  if (!asset) {
    finishNotFound(request, path);
    return;
  }
  // The bare type, without parameters ("text/html; charset=utf-8" is "text/html"): the page
  // declares its own encoding and module scripts are UTF-8 by rule.
  std::string mime(asset->mimeType.substr(0, asset->mimeType.find(';')));
  while (!mime.empty() && mime.back() == ' ') mime.pop_back();
  if (mime.empty()) mime = "application/octet-stream";

  // A copy: nothing promises the asset's bytes outlive this request.
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  if (mime == "text/html") {
    // The page is built to need nothing but its own files; anything injected into it (an
    // inline script, a remote source) is refused by the view.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

bool isAppUri(const char* uri) {
  return uri && std::string_view(uri).starts_with(kAppPrefix);
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (isAppUri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        // Links to the web are the back end's business (it opens the browser when asked);
        // inside this view only our own page may ever load.
        logLine(fmt::format("refused navigation to {}", uri ? uri : "(none)"));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Whatever the view cannot show would become a download: refuse it.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (!run.view || !isAppUri(webkit_web_view_get_uri(run.view))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  } else if (jsc_value_is_object(value)) {
    // The page sends JSON text; a plain object is accepted by serialising it the same way.
    gchar* s = jsc_value_to_json(value, 0);
    text = s ? s : "";
    g_free(s);
  }
  if (text.empty() || !run.options.onMessage) return;

  // Replies belong to the page that asked: after a reload the new page reuses request ids, so
  // a reply for the old one must not reach it.
  std::uint64_t generation = run.pageGeneration;
  std::weak_ptr<Run> weak = currentRun();
  auto reply = [weak, generation](std::string replyText) {
    auto target = weak.lock();
    if (!target) return;
    if (!nlohmann::json::accept(replyText)) {
      logLine("dropped a bridge reply that is not JSON");
      return;
    }
    // Pages that predate __velmoraReply take (id, reply) through __velmoraResolve.
    std::string script =
        "(function(r){var w=window;"
        "if(typeof w.__velmoraReply===\"function\")w.__velmoraReply(r);"
        "else if(typeof w.__velmoraResolve===\"function\"&&r&&typeof r===\"object\")w.__velmoraResolve(r.id,r);"
        "})(" + replyText + ");";
    Run* raw = target.get();
    post(*target, [raw, generation, script = std::move(script)] {
      if (raw->pageGeneration == generation && !raw->closing.load()) evaluate(*raw, script);
    });
  };
  guarded("bridge message", [&] { run.options.onMessage(std::move(text), std::move(reply)); });
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) ++run.pageGeneration;
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  logLine(fmt::format("page {} failed to load: {}", uri ? uri : "", error ? error->message : ""));
  return FALSE;
}

void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (run.closing.load()) return;
  logLine(fmt::format("page process ended (reason {})", static_cast<int>(reason)));
  if (run.pageRestarts >= kMaxPageRestarts) {
    logLine("page process keeps ending; not restarting it again");
    return;
  }
  ++run.pageRestarts;
  webkit_web_view_load_uri(view, kAppUri);
}

void onResponsiveChanged(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (webkit_web_view_get_is_web_process_responsive(view)) {
    if (run.unresponsiveTimer) g_source_remove(run.unresponsiveTimer);
    run.unresponsiveTimer = 0;
    return;
  }
  if (run.unresponsiveTimer) return;
  run.unresponsiveTimer = g_timeout_add_seconds(
      kUnresponsiveSeconds,
      [](gpointer p) -> gboolean {
        auto& r = *static_cast<Run*>(p);
        r.unresponsiveTimer = 0;
        if (r.view && !r.closing.load() && !webkit_web_view_get_is_web_process_responsive(r.view)) {
          logLine("page stopped responding; restarting it");
          webkit_web_view_terminate_web_process(r.view);  // web-process-terminated reloads it
        }
        return G_SOURCE_REMOVE;
      },
      &run);
}

Result<> buildWindow(Run& run) {
  const WindowOptions& o = run.options;

  WebKitWebsiteDataManager* data = nullptr;
  if (o.webDataDir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string dataDir = o.webDataDir + "/data";
    std::string cacheDir = o.webDataDir + "/cache";
    for (const std::string& dir : {dataDir, cacheDir}) {
      if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
        return fail(fmt::format("无法创建网页数据目录：{}：{}", dir, g_strerror(errno)));
      }
    }
    data = webkit_website_data_manager_new("base-data-directory", dataDir.c_str(), "base-cache-directory",
                                           cacheDir.c_str(), nullptr);
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, serveScheme, &run, nullptr);
  // Secure: the page gets a secure context (storage, crypto). CORS-enabled: module scripts,
  // which are always fetched in CORS mode, may load from it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                     webkit_download_cancel(d);
                   }),
                   nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before registering so no early message is missed.
  g_signal_connect(content, "script-message-received::velmora", G_CALLBACK(onScriptMessage), &run);
  if (!webkit_user_content_manager_register_script_message_handler(content, kMessageHandler)) {
    g_object_unref(content);
    g_object_unref(context);
    return fail("无法注册页面消息通道");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  GtkWidget* viewWidget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);  // the view keeps what it needs
  run.view = WEBKIT_WEB_VIEW(viewWidget);

  // The caller's alpha is on its own scale (it may pass 1 of 255 on purpose); the page paints
  // its own body, so this only shows before the first paint and around the page.
  GdkRGBA background{o.bgRed / 255.0, o.bgGreen / 255.0, o.bgBlue / 255.0, o.bgAlpha / 255.0};
  webkit_web_view_set_background_color(run.view, &background);

  g_signal_connect(viewWidget, "decide-policy", G_CALLBACK(decidePolicy), &run);
  g_signal_connect(viewWidget, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                             WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(viewWidget, "permission-request",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(viewWidget, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(viewWidget, "load-changed", G_CALLBACK(onLoadChanged), &run);
  g_signal_connect(viewWidget, "load-failed", G_CALLBACK(onLoadFailed), &run);
  g_signal_connect(viewWidget, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &run);
  g_signal_connect(viewWidget, "notify::is-web-process-responsive", G_CALLBACK(onResponsiveChanged), &run);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  run.window = window;
  gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), o.width > 0 ? o.width : 1024, o.height > 0 ? o.height : 768);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (o.minWidth > 0 || o.minHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = o.minWidth > 0 ? o.minWidth : 1;
    hints.min_height = o.minHeight > 0 ? o.minHeight : 1;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window), viewWidget);

  // The window is never destroyed by GTK: closing hides it and the run tears it down.
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     requestClose(*static_cast<Run*>(p));
                     return TRUE;
                   }),
                   &run);
  // The attention mark lasts until the user comes to the window.
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     rememberSize(*static_cast<Run*>(p));
                     return FALSE;
                   }),
                   &run);

  webkit_web_view_load_uri(run.view, kAppUri);
  gtk_widget_show_all(window);
  rememberSize(run);
  return {};
}

void teardown(Run& run) {
  stopAccepting(run);
  closeDialogs(run);
  if (run.unresponsiveTimer) g_source_remove(run.unresponsiveTimer);
  run.unresponsiveTimer = 0;
  if (run.window) {
    rememberSize(run);
    gtk_widget_destroy(run.window);
  }
  run.window = nullptr;
  run.view = nullptr;
  // Let the view's processes hear that it is gone (storage is flushed by the network process
  // when its page goes away); bounded, since the end of the run must not hang.
  auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until && g_main_context_pending(nullptr)) {
    g_main_context_iteration(nullptr, FALSE);
  }
  if (run.loop) g_main_loop_unref(run.loop);
  run.loop = nullptr;
}

std::string displayDetail() {
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  const char* x11 = g_getenv("DISPLAY");
  if ((!wayland || !*wayland) && (!x11 || !*x11)) return "没有设置 DISPLAY 或 WAYLAND_DISPLAY";
  std::string detail;
  if (wayland && *wayland) detail += fmt::format("WAYLAND_DISPLAY={}", wayland);
  if (x11 && *x11) detail += fmt::format("{}DISPLAY={}", detail.empty() ? "" : "，", x11);
  return detail + " 无法连接";
}

// ---- GtkShell ----

void GtkShell::minimise() {
  if (auto run = currentRun()) post(*run, [r = run.get()] {
      if (r->window && !r->closing.load()) gtk_window_iconify(GTK_WINDOW(r->window));
    });
}

bool GtkShell::isMinimised() {
  auto run = currentRun();
  auto answer = callOnLoop<bool>(run, [r = run.get()] { return windowMinimised(*r); }, kQueryLimit);
  if (answer) return *answer;
  // Closing or gone: the user cannot see it. A stuck loop: assume it is still on screen.
  return answer.error() != CallError::timeout;
}

std::pair<int, int> GtkShell::size() {
  auto run = currentRun();
  auto answer = callOnLoop<std::pair<int, int>>(run, [r = run.get()] {
      rememberSize(*r);
      return std::pair<int, int>(gLastWidth.load(), gLastHeight.load());
    }, kQueryLimit);
  if (answer) return *answer;
  return {gLastWidth.load(), gLastHeight.load()};
}

void GtkShell::setSize(int width, int height) {
  if (width <= 0 || height <= 0) return;
  if (auto run = currentRun()) post(*run, [r = run.get(), width, height] {
      if (r->window && !r->closing.load()) gtk_window_resize(GTK_WINDOW(r->window), width, height);
    });
}

void GtkShell::quit() {
  // Always queued, even on the GTK thread: the hooks it runs must not nest inside the caller.
  if (auto run = currentRun()) post(*run, [r = run.get()] { requestClose(*r); });
}

Result<> GtkShell::setClipboardText(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return fail("无法复制：文本不是有效的 UTF-8");
  }
  if (text.size() > static_cast<std::size_t>(G_MAXINT)) return fail("无法复制：文本太长");
  auto run = currentRun();
  // The text is copied: after a timeout the caller is gone but the task may still run.
  auto answer = callOnLoop<bool>(run, [r = run.get(), text] {
      if (!r->window) return false;
      GtkClipboard* clipboard = gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
      // Handing the text to a clipboard manager (so it outlives this process) waits on that
      // manager, for seconds when it is slow; the caller has its answer by then.
      post(*r, [] {
        gtk_clipboard_store(gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD));
      });
      return true;
    }, kQueryLimit);
  if (!answer) return std::unexpected(wrap("无法复制", Error(callErrorText(answer.error()))));
  if (!*answer) return fail("无法复制：窗口已关闭");
  return {};
}

Result<std::string> GtkShell::saveFileDialog(const SaveDialogOptions& options) {
  auto run = currentRun();
  if (!run) return fail("窗口已关闭");

  if (run->onMainThread()) {
    // Asked from the GTK thread itself (a hook or a bridge handler running inline): wait in a
    // nested loop so the window keeps drawing and other work keeps flowing.
    std::optional<DialogOutcome> outcome;
    GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
    GtkWidget* dialog = openSaveDialog(*run, options, gNextDialogId.fetch_add(1), [&outcome, nested](DialogOutcome o) {
      outcome = std::move(o);
      g_main_loop_quit(nested);
    });
    bool timedOut = false;
    if (dialog && !outcome) {
      struct Expiry { GtkWidget* dialog; bool* timedOut; };
      Expiry expiry{dialog, &timedOut};
      guint timer = g_timeout_add_seconds(
          static_cast<guint>(std::chrono::seconds(kDialogLimit).count()),
          [](gpointer p) -> gboolean {
            auto* e = static_cast<Expiry*>(p);
            *e->timedOut = true;
            gtk_widget_destroy(e->dialog);
            return G_SOURCE_REMOVE;
          },
          &expiry);
      g_main_loop_run(nested);
      if (!timedOut) g_source_remove(timer);
    }
    g_main_loop_unref(nested);
    if (timedOut) return fail("保存对话框等待超时");
    if (!outcome) return fail("窗口已关闭");
    return std::move(*outcome);
  }

  if (run->closing.load()) return fail("窗口正在关闭");
  auto pending = std::make_shared<Pending<DialogOutcome>>();
  std::uint64_t id = gNextDialogId.fetch_add(1);
  bool queued = post(*run, [r = run.get(), options, id, settle = Settler<DialogOutcome>(pending)]() mutable {
    openSaveDialog(*r, options, id, [settle = std::move(settle)](DialogOutcome o) mutable { settle(std::move(o)); });
  });
  if (!queued) return fail("窗口已关闭");
  auto answer = pending->waitFor(kDialogLimit);
  if (!answer) {
    // Nobody answered in time: take the dialog down so it does not linger unowned.
    post(*run, [r = run.get(), id] { closeDialog(*r, id); });
    return fail("保存对话框等待超时");
  }
  if (!*answer) return fail(run->closing.load() ? "窗口正在关闭" : "窗口已关闭");
  return std::move(**answer);
}

void GtkShell::emit(const std::string& name, const nlohmann::json& data) {
  auto run = currentRun();
  if (!run) return;
  std::string script = "if(typeof window.__velmoraEvent===\"function\")window.__velmoraEvent(" + dumpAscii(name) +
                       "," + dumpAscii(data) + ");";
  post(*run, [r = run.get(), script = std::move(script)] {
    if (!r->closing.load()) evaluate(*r, script);
  });
}

void GtkShell::requestAttention(bool on) {
  if (auto run = currentRun()) post(*run, [r = run.get(), on] {
      if (!r->window || r->closing.load()) return;
      if (on && gtk_window_is_active(GTK_WINDOW(r->window))) return;
      gtk_window_set_urgency_hint(GTK_WINDOW(r->window), on ? TRUE : FALSE);
    });
}

// Through the desktop's notification service on the session bus, without waiting for it.
void GtkShell::showNotification(const std::string& title, const std::string& body) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) {
      logLine(fmt::format("desktop notification: {}", error->message));
      g_error_free(error);
    }
    return;
  }
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", "Velmora", 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

Result<> runWindow(WindowOptions options) {
  auto run = std::make_shared<Run>();
  run->options = std::move(options);
  if (!run->options.asset) return fail("窗口没有页面资源");
  {
    std::optional<Asset> index;
    guarded("asset lookup", [&] { index = run->options.asset("/index.html"); });
    if (!index) return fail("页面资源缺少 /index.html");
  }
  {
    std::lock_guard lock(gCurrentMutex);
    if (gCurrent) return fail("窗口已在运行");
    // Published before GTK starts so a signal arriving during start-up is not lost: it is
    // queued and handled right after the startup hook.
    gCurrent = run;
  }
  auto unpublish = [&] {
    std::lock_guard lock(gCurrentMutex);
    gCurrent.reset();
  };

  // WM_CLASS on X11 (name and class) and the app id on Wayland both come from the program
  // name GDK sees when it opens the display.
  if (!run->options.windowClass.empty()) g_set_prgname(run->options.windowClass.c_str());
  bool displayOpen = gtk_init_check(nullptr, nullptr);
  // gtk_init adopts the user's locale for everything; numbers must keep a '.' decimal point
  // for the rest of the program (strtod, printf), so that category goes back to "C".
  std::setlocale(LC_NUMERIC, "C");
  if (!displayOpen) {
    stopAccepting(*run);
    unpublish();
    return fail("无法打开显示器：" + displayDetail());
  }
  if (!run->options.windowClass.empty()) gdk_set_program_class(run->options.windowClass.c_str());

  run->loop = g_main_loop_new(nullptr, FALSE);
  if (auto built = buildWindow(*run); !built) {
    teardown(*run);
    unpublish();
    return built;
  }

  // Startup goes first in the queue, ahead of anything other threads queue once the loop runs.
  {
    std::lock_guard lock(run->mutex);
    run->tasks.emplace_front([r = run.get()] { runStartup(*r); });
    if (run->idleSource == 0) run->idleSource = g_idle_add_full(G_PRIORITY_DEFAULT, drainOne, run.get(), nullptr);
  }
  g_main_loop_run(run->loop);

  teardown(*run);
  unpublish();
  return {};
}

void requestWindowShutdown() {
  if (auto run = currentRun()) post(*run, [r = run.get()] { requestShutdown(*r); });
}

void presentWindow() {
  if (auto run = currentRun()) post(*run, [r = run.get()] {
      if (!r->window || r->closing.load()) return;
      gtk_widget_show(r->window);
      gtk_window_deiconify(GTK_WINDOW(r->window));
      gtk_window_present(GTK_WINDOW(r->window));
    });
}

}  // namespace vlm::platform
