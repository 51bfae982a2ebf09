// Drives the real GTK window with a hand-made page and checks it end to end: bridge replies
// from other threads, events, page serving, refused navigation, local storage across a
// restart, the shell context from both sides of the GTK thread (sizes, clipboard, the save
// dialog answered as a user would), the close hooks, and what late callers get once the
// window is gone.
//
//   vlm_window_driver first  DIR   fresh DIR; ends through ctx.quit() (the first is vetoed)
//   vlm_window_driver second DIR   same DIR; ends through requestWindowShutdown() while a save
//                                  dialog is waiting
//
// Exit status 0 when every check passed; each failure is printed.

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/window.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vlm::platform::ShellContext;

constexpr const char* kIndex = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<title>窗口自检</title>
<link rel="stylesheet" crossorigin href="/assets/style.css">
<script type="module" crossorigin src="/assets/check.js"></script>
<script>window.inlineRan = true;</script>
</head>
<body>
<h1>窗口自检 · 代理客户端</h1>
<p>简体中文显示正常：你好，世界！</p>
<pre id="log"></pre>
</body>
</html>
)html";

constexpr const char* kStyle = R"css(
body { font-family: sans-serif; background: #f3f6f7; color: #223; margin: 24px; }
h1 { color: #1565c0; }
)css";

// The page runs its checks, then reports the failures through the bridge.
constexpr const char* kScript = R"js(
import { phase } from "./phase.js";
const out = document.getElementById("log");
const log = (t) => { out.textContent += t + "\n"; };
const failures = [];
let checked = 0;
const check = (ok, what) => { checked++; log((ok ? "✓ " : "✗ ") + what); if (!ok) failures.push(what); };

let lastId = 0;
const pending = new Map();
const settle = (id, reply) => {
  const resolve = pending.get(id);
  if (resolve) { pending.delete(id); resolve(reply); }
};
// Both ways a page may take replies: the first run one, the second run the other.
if (phase === "first") window.__velmoraReply = (reply) => settle(reply.id, reply);
else window.__velmoraResolve = (id, reply) => settle(id, reply);
const events = [];
window.__velmoraEvent = (name, data) => events.push({ name, data });

function call(method, ...args) {
  return new Promise((resolve) => {
    const id = ++lastId;
    pending.set(id, resolve);
    window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({ id, object: "App", method, args }));
  });
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  check(window.inlineRan !== true, "inline scripts are blocked by the content policy");
  check(window.isSecureContext === true, "the page is a secure context");
  check(location.href === "velmora://app/", "the page is velmora://app/");

  check((await call("Phase")).result === phase, "a reply given at once, on the GTK thread, arrives");
  log("phase " + phase);

  const tricky = "中文 \u2028\u2029 </script> \"q\" \\ 🙂";
  const [echo, slow, failed] = await Promise.all([call("Echo", tricky), call("Slow"), call("Fail")]);
  check(echo.ok === true && echo.result === tricky, "a reply from another thread carries the text unchanged");
  check(slow.ok === true && slow.result === "slow", "a late reply reaches its own call");
  check(failed.ok === false && failed.error === "失败了", "an error reply keeps its text");

  const css = await fetch("/assets/style.css");
  check(css.ok && (await css.text()).includes("#1565c0"), "assets are served");
  let missing = "served";
  try { const r = await fetch("/assets/missing.js"); missing = r.ok ? "served" : "refused"; } catch { missing = "refused"; }
  check(missing === "refused", "an unknown asset is not found");

  await call("EmitSoon");
  for (let i = 0; i < 40 && events.length === 0; i++) await sleep(50);
  const tick = events.find((e) => e.name === "tick");
  check(!!tick && tick.data.n === 1 && tick.data.text === "事件\u2028", "an event from another thread arrives intact");

  const stored = localStorage.getItem("velmora-check");
  if (phase === "first") {
    check(stored === null, "local storage starts empty");
    localStorage.setItem("velmora-check", "保存的值");
  } else {
    check(stored === "保存的值", "local storage survives a restart");
  }

  window.stillHere = "yes";
  location.href = "https://example.com/";
  await sleep(500);
  check(window.stillHere === "yes" && location.href === "velmora://app/", "navigation to the web is refused");

  await call("Report", failures, checked);
}
main().catch((e) => call("Report", ["page error: " + e], checked));
)js";

constexpr int kPageChecks = 12;

struct Checks {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::string> hooks;  // order of hook calls

  void expect(bool ok, const std::string& what) {
    std::lock_guard lock(mutex);
    std::fprintf(stderr, "%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) failures.push_back(what);
  }
  void hook(const std::string& name) {
    std::lock_guard lock(mutex);
    hooks.push_back(name);
  }
  std::vector<std::string> hookOrder() {
    std::lock_guard lock(mutex);
    return hooks;
  }
};

std::string replyOk(const json& id, const json& result) {
  return json{{"id", id}, {"ok", true}, {"result", result}}.dump(-1, ' ', true);
}
std::string replyError(const json& id, const std::string& error) {
  return json{{"id", id}, {"ok", false}, {"error", error}}.dump(-1, ' ', true);
}

template <typename F>
double secondsFor(F&& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `fn` on the GTK thread (GTK is single-threaded) and waits for its answer until `limit`;
// nullopt past it. The call owns what it needs: after a timeout here it may still run.
template <typename T>
std::optional<T> onGtkThread(std::function<T()> fn, std::chrono::steady_clock::time_point limit) {
  struct Call {
    std::function<T()> fn;
    std::promise<T> answer;
  };
  auto* call = new Call{std::move(fn), {}};
  auto future = call->answer.get_future();
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        c->answer.set_value(c->fn());
        delete c;
        return G_SOURCE_REMOVE;
      },
      call);
  if (future.wait_until(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// How long the window may take over one step. Only a limit for a broken run: the steps wait for
// the window's state, and the first file chooser of a fresh session can keep the GTK thread
// busy for seconds.
constexpr auto kStepLimit = 30s;

std::string clipboardText() {
  auto text = onGtkThread<std::string>(
      [] {
        gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        std::string out = t ? t : "";
        g_free(t);
        return out;
      },
      std::chrono::steady_clock::now() + kStepLimit);
  return text.value_or("(no answer)");
}

// Waits until a save dialog is on screen with a proposed file name and returns that name; with
// `save`, then plays the user and presses Save. Empty when no such dialog came within the limit.
std::string awaitSaveDialog(bool save) {
  const auto limit = std::chrono::steady_clock::now() + kStepLimit;
  while (std::chrono::steady_clock::now() < limit) {
    auto name = onGtkThread<std::string>(
        [save] {
          std::string found;
          GList* all = gtk_window_list_toplevels();
          for (GList* l = all; l; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_mapped(w)) continue;
            gchar* current = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(w));
            found = current ? current : "";
            g_free(current);
            if (!found.empty() && save) gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
            break;
          }
          g_list_free(all);
          return found;
        },
        limit);
    if (name && !name->empty()) return *name;
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

bool waitForSize(ShellContext& ctx, std::pair<int, int> want) {
  for (int i = 0; i < 60; ++i) {
    if (ctx.size() == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Phase one, from a worker thread: the shell context as the back end's threads use it.
void exerciseShell(ShellContext& ctx, Checks& checks, std::atomic<int>& beforeCloseCalls) {
  checks.expect(ctx.size() == std::pair(800, 600), "size() is the default size");
  checks.expect(!ctx.isMinimised(), "a shown window is not minimised");
  ctx.setSize(900, 650);
  checks.expect(waitForSize(ctx, {900, 650}), "setSize() resizes");
  ctx.setSize(100, 100);
  checks.expect(waitForSize(ctx, {640, 480}), "the minimum size holds");

  auto copied = ctx.setClipboardText("剪贴板内容 ✓");
  checks.expect(copied.has_value(), "setClipboardText() succeeds");
  checks.expect(clipboardText() == "剪贴板内容 ✓", "the clipboard holds the text");

  std::thread user([&checks] {
    checks.expect(awaitSaveDialog(true) == "配置.json", "the save dialog proposes the default name");
  });
  vlm::platform::SaveDialogOptions d{"导出配置", "配置.json", {{"JSON 文件", "*.json;*.JSON"}}};
  auto chosen = ctx.saveFileDialog(d);
  user.join();
  const char* home = g_get_home_dir();
  checks.expect(chosen.has_value() && *chosen == std::string(home) + "/配置.json",
                "Save in the dialog answers the chosen path: " + (chosen ? *chosen : chosen.error().text));

  ctx.quit();  // vetoed by the before-close hook
  for (int i = 0; i < 100 && beforeCloseCalls.load() < 1; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  checks.expect(beforeCloseCalls.load() == 1, "quit() asks the before-close hook");
  checks.expect(!ctx.isMinimised(), "a vetoed close keeps the window");
  ctx.quit();  // allowed this time
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "first" && std::string(argv[1]) != "second")) {
    std::fprintf(stderr, "usage: vlm_window_driver first|second DIR\n");
    return 2;
  }
  const std::string phase = argv[1];
  const std::string dir = argv[2];

  Checks checks;
  ShellContext* shell = nullptr;
  std::atomic<int> beforeCloseCalls{0};
  std::mutex threadsMutex;
  std::vector<std::thread> threads;
  auto spawn = [&](std::function<void()> fn) {
    std::lock_guard lock(threadsMutex);
    threads.emplace_back(std::move(fn));
  };
  std::function<void(std::string)> keptReply;  // used again after the window is gone
  std::atomic<bool> dialogReturned{false};
  std::mutex reportMutex;
  std::condition_variable reportCv;
  bool reported = false, finished = false;

  vlm::platform::WindowOptions o;
  o.title = "窗口自检";
  o.width = 800;
  o.height = 600;
  o.minWidth = 640;
  o.minHeight = 480;
  o.bgRed = 243;
  o.bgGreen = 246;
  o.bgBlue = 247;
  o.bgAlpha = 1;
  o.windowClass = "VelmoraNewServiceWindow";
  o.webDataDir = dir + "/webview";
  const std::string phaseModule = "export const phase = \"" + phase + "\";\n";
  o.asset = [&phaseModule](std::string_view path) -> std::optional<vlm::platform::Asset> {
    if (path == "/assets/phase.js") return vlm::platform::Asset{phaseModule, "text/javascript"};
    if (path == "/index.html") return vlm::platform::Asset{kIndex, "text/html; charset=utf-8"};
    if (path == "/assets/check.js") return vlm::platform::Asset{kScript, "text/javascript"};
    if (path == "/assets/style.css") return vlm::platform::Asset{kStyle, "text/css"};
    return std::nullopt;
  };

  o.hooks.startup = [&](ShellContext& ctx) {
    checks.hook("startup");
    shell = &ctx;
    // On the GTK thread the blocking calls must answer directly, not wait on their own loop.
    double took = secondsFor([&] {
      (void)ctx.size();
      (void)ctx.isMinimised();
    });
    checks.expect(took < 1.0, "blocking calls on the GTK thread do not wait on themselves");
  };
  o.hooks.beforeClose = [&](ShellContext&) {
    checks.hook("beforeClose");
    return ++beforeCloseCalls == 1;  // keep the window the first time
  };
  o.hooks.shutdown = [&](ShellContext& ctx) {
    checks.hook("shutdown");
    // Still on the GTK thread, window hidden: the size is there for saving.
    checks.expect(ctx.isMinimised(), "the window is hidden when the shutdown hook runs");
    if (phase == "first") checks.expect(ctx.size() == std::pair(640, 480), "size() in the shutdown hook is the last size");
  };

  o.onMessage = [&](std::string request, std::function<void(std::string)> reply) {
    json msg = json::parse(request, nullptr, false);
    if (!msg.is_object() || !msg.contains("id") || !msg["method"].is_string()) {
      checks.expect(false, "the page's message is the JSON it posted: " + request);
      return;
    }
    json id = msg["id"];
    std::string method = msg["method"];
    if (method == "Phase") {
      reply(replyOk(id, phase));  // synchronously, on the GTK thread
    } else if (method == "Echo") {
      spawn([reply, id, text = msg["args"][0]] {
        std::this_thread::sleep_for(20ms);
        reply(replyOk(id, text));
      });
    } else if (method == "Slow") {
      spawn([reply, id] {
        std::this_thread::sleep_for(300ms);
        reply(replyOk(id, "slow"));
      });
    } else if (method == "Fail") {
      reply(replyError(id, "失败了"));
    } else if (method == "EmitSoon") {
      spawn([&, reply, id] {
        std::this_thread::sleep_for(50ms);
        shell->emit("tick", json{{"n", 1}, {"text", "事件\u2028"}});
        reply(replyOk(id, nullptr));
      });
    } else if (method == "Report") {
      {
        std::lock_guard lock(reportMutex);
        reported = true;
      }
      reportCv.notify_all();
      for (const auto& f : msg["args"][0]) checks.expect(false, "page: " + f.get<std::string>());
      checks.expect(msg["args"][1] == kPageChecks, "the page ran all its checks");
      keptReply = reply;
      reply(replyOk(id, nullptr));
      if (phase == "first") {
        spawn([&] { exerciseShell(*shell, checks, beforeCloseCalls); });
      } else {
        spawn([&] {
          vlm::platform::SaveDialogOptions d{"导出配置", "配置.json", {{"JSON 文件", "*.json"}, {"全部", "*"}}};
          auto chosen = shell->saveFileDialog(d);
          dialogReturned = true;
          checks.expect(!chosen.has_value(), "a save dialog cut short by shutdown answers an error");
        });
        spawn([&] {
          checks.expect(awaitSaveDialog(false) == "配置.json", "the save dialog is on screen");
          checks.expect(!dialogReturned.load(), "the save dialog waits for the user");
          vlm::platform::requestWindowShutdown();
        });
      }
    } else {
      reply(replyError(id, "unknown method"));
    }
  };

  // A page that never reports (it did not load, or it was navigated away) must still end, and
  // so must a window that will not close.
  std::thread watchdog([&] {
    std::unique_lock lock(reportMutex);
    if (!reportCv.wait_for(lock, 30s, [&] { return reported; })) {
      lock.unlock();
      checks.expect(false, "the page reported within 30 s");
      vlm::platform::requestWindowShutdown();
      lock.lock();
    }
    if (!reportCv.wait_for(lock, 60s, [&] { return finished; })) {
      std::fprintf(stderr, "FAIL the window did not close within 60 s\n");
      std::_Exit(1);
    }
  });

  auto result = vlm::platform::runWindow(std::move(o));
  checks.expect(result.has_value(), "runWindow returns without error" +
                                        (result ? std::string() : ": " + result.error().text));

  {
    std::lock_guard lock(reportMutex);
    finished = true;  // releases the watchdog
  }
  reportCv.notify_all();
  watchdog.join();

  auto order = checks.hookOrder();
  std::vector<std::string> want = phase == "first" ? std::vector<std::string>{"startup", "beforeClose", "beforeClose", "shutdown"}
                                                   : std::vector<std::string>{"startup", "shutdown"};
  std::string got;
  for (const auto& h : order) got += h + " ";
  checks.expect(order == want, "hooks ran in order: " + got);

  {
    std::lock_guard lock(threadsMutex);
    for (auto& t : threads) t.join();
    threads.clear();
  }
  if (phase == "second") checks.expect(dialogReturned.load(), "the save dialog call returned");

  // After the run: every call answers at once and nothing crashes.
  if (shell) {
    double took = secondsFor([&] {
      checks.expect(shell->isMinimised(), "late isMinimised() says hidden");
      (void)shell->size();
      shell->setSize(700, 500);
      shell->minimise();
      shell->emit("late", json::object());
      shell->quit();
      checks.expect(!shell->setClipboardText("x").has_value(), "late setClipboardText() fails");
      checks.expect(!shell->saveFileDialog({}).has_value(), "late saveFileDialog() fails");
      if (keptReply) keptReply(R"({"id":99,"ok":true,"result":null})");
      vlm::platform::presentWindow();
      vlm::platform::requestWindowShutdown();
    });
    checks.expect(took < 0.5, "late calls answer at once");
  } else {
    checks.expect(false, "the startup hook ran");
  }

  std::lock_guard lock(checks.mutex);
  if (!checks.failures.empty()) {
    std::fprintf(stderr, "%zu check(s) failed in phase %s\n", checks.failures.size(), phase.c_str());
    return 1;
  }
  std::fprintf(stderr, "phase %s passed\n", phase.c_str());
  return 0;
}
