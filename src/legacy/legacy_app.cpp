/*
 * Handles the application object's closing and quitting, its log lines, its event delivery and its
 * saved state. Quitting sets a flag under a lock before asking the shell to quit, and the
 * window-close hook reads that flag to choose between minimising and letting the window go. State
 * is read and written under a separate mutex, which callers of the locked pair must already hold.
 */
#include "legacy/legacy_app.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/launcher.hpp"
#include "util/files.hpp"
#include "util/time_format.hpp"
#include "util/version.hpp"

namespace vlm {
namespace {

constexpr char kUseSimpleMode[] = "请使用新服简易模式操作";

}  // namespace

LegacyApp::LegacyApp(Paths paths, std::function<void(int)> exitProcess, Settings settings)
    : paths_(std::move(paths)),
      settings_(std::move(settings)),
      openURL_(platform::openURL),
      now_([] { return std::chrono::system_clock::now(); }),
      exitProcess_(std::move(exitProcess)) {
  // Calling an empty std::function throws, so a default is installed once here and later calls
  // need no check.
  if (!exitProcess_) exitProcess_ = [](int code) { std::exit(code); };
}

bool LegacyApp::beforeClose(platform::ShellContext& ctx) {
  {
    // The lock covers only the flag and is released before the thread starts.
    std::lock_guard lock(trayMu_);
    if (exitRequested_) return false;
  }
  // The close button only hides the window; the connection and the process keep running.
  std::thread([this, &ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    platform::ShellContext* target = ctx_.load();
    (target ? *target : ctx).minimise();
  }).detach();
  return true;
}

// With an owner and a shell the quit goes through the shell; lacking either, it takes the tray
// path.
void LegacyApp::ExitApp() {
  platform::ShellContext* ctx = ctx_.load();
  if (owner_ && ctx) {
    // The flag first: the shell's quit asks beforeClose, which must now let the window close.
    {
      std::lock_guard lock(trayMu_);
      exitRequested_ = true;
    }
    ctx->quit();
    return;
  }
  quitFromTray();
}

void LegacyApp::quitFromTray() {
  {
    std::lock_guard lock(trayMu_);
    exitRequested_ = true;
  }
  (void)Disconnect();
  platform::ShellContext* ctx = ctx_.load();
  if (ctx) {
    // No forced end here: the shell's quit runs the shutdown hook, which restores the user's
    // proxy; killing the process on a timer could cut that restore short.
    ctx->quit();
    return;
  }
  // Reached only when no shell is attached to carry out the quit.
  exitProcess_(0);
}

bool LegacyApp::exitRequested() const {
  std::lock_guard lock(trayMu_);
  return exitRequested_;
}

std::string LegacyApp::AppVersion() const { return std::string(kClientVersion); }

void LegacyApp::emit(const std::string& name, const json& data) const {
  // An override takes the event entirely; with neither override nor shell the event is dropped.
  if (emitOverride) return emitOverride(name, data);
  if (platform::ShellContext* ctx = ctx_.load()) ctx->emit(name, data);
}

void LegacyApp::appendAppLog(std::string_view message) const {
  // The folder is created on each call, so a log folder deleted while running comes back with the
  // next line.
  if (!files::makeDirs(paths_.localDataDir(), 0755)) return;
  auto now = now_ ? now_() : std::chrono::system_clock::now();
  std::string line = localDateTime(now) + " " + std::string(message) + "\r\n";
  (void)files::appendOnce(paths_.appLogPath(), line, 0644);
}

// An unreadable or undecodable file yields a default state, so callers cannot tell it from a first
// start. An empty mode in a decoded state becomes rule_v4.
AppState LegacyApp::loadStateLocked() const {
  auto text = files::readAll(paths_.statePath());
  if (!text) return AppState{};
  auto state = decodeState(*text);
  if (!state) return AppState{};
  if (state->Mode.empty()) state->Mode = "rule_v4";
  return *state;
}

Result<> LegacyApp::saveStateLocked(const AppState& state) const {
  (void)files::makeDirs(paths_.dataDir, 0755);
  // Only this write's result reaches the caller; a failure to create the folder is not reported
  // itself.
  return files::writeAtomic(paths_.statePath(), encodeState(state), 0644);
}

AppState LegacyApp::LoadState() {
  // The mutex is not recursive: code already holding it must call loadStateLocked() instead.
  std::lock_guard lock(mu);
  return loadStateLocked();
}

Result<> LegacyApp::Disconnect() { return fail(kUseSimpleMode); }
Result<> LegacyApp::ConnectSelected(const ConnectPayload&) { return fail(kUseSimpleMode); }
Result<> LegacyApp::ConnectEntryNode(const std::string&, const std::string&) { return fail(kUseSimpleMode); }

}  // namespace vlm
