// The desktop window on Linux: a GTK 3 window holding one WebKitGTK view that shows the
// embedded page from the private "velmora" scheme.
// This file: the run and its queue, the GTK-thread helpers, the shell context the back end
// calls, and `runWindow` itself (see gtk_window_run.hpp for how the parts fit).

#include <clocale>

#include "platform/linux/gtk_window_run.hpp"

namespace vlm::platform::gtkwin {

void logLine(std::string_view text) {
  fmt::print(stderr, "velmora window: {}\n", text);
}

std::string dumpAscii(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::mutex gCurrentMutex;
std::shared_ptr<Run> gCurrent;

// The last size seen, kept past the run so late size queries still get a sensible answer.
std::atomic<int> gLastWidth{0}, gLastHeight{0};

std::shared_ptr<Run> currentRun() {
  std::lock_guard lock(gCurrentMutex);
  return gCurrent;
}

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

std::string callErrorText(CallError e) {
  switch (e) {
    case CallError::closed: return "窗口已关闭";
    case CallError::closing: return "窗口正在关闭";
    case CallError::timeout: return "窗口没有及时响应";
  }
  return "窗口已关闭";
}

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

void GtkShell::emit(const std::string& name, const nlohmann::json& data) {
  auto run = currentRun();
  if (!run) return;
  std::string script = "if(typeof window.__velmoraEvent===\"function\")window.__velmoraEvent(" + dumpAscii(name) +
                       "," + dumpAscii(data) + ");";
  post(*run, [r = run.get(), script = std::move(script)] {
    if (!r->closing.load()) evaluate(*r, script);
  });
}

}  // namespace vlm::platform::gtkwin

namespace vlm::platform {

using namespace gtkwin;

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
