// LegacyApp: the second bound object — local state, routing, configuration, account site,
// updates and diagnostics. This header holds the object and the operations of its lifecycle
// and state; other concerns add their own headers.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "legacy/paths.hpp"
#include "legacy/state.hpp"
#include "platform/shell.hpp"
#include "util/error.hpp"

namespace vlm {

// What LegacyApp needs of the App that owns it.
class LegacyOwner {
 public:
  virtual ~LegacyOwner() = default;
};

struct ConnectPayload {
  std::string NodeID;
  std::string Mode;
  std::string Proxy;
  std::string Direct;
  bool ProxyAllApps = false;
};

class LegacyApp {
 public:
  // `exitProcess` ends the process (tests replace it).
  explicit LegacyApp(Paths paths, std::function<void(int)> exitProcess = {});

  void setOwner(LegacyOwner* owner) { owner_ = owner; }
  void setContext(platform::ShellContext* ctx) { ctx_.store(ctx); }
  platform::ShellContext* context() const { return ctx_.load(); }
  const Paths& paths() const { return paths_; }

  // Window close: true keeps it open (and minimises it 80 ms later) unless the user asked to quit.
  bool beforeClose(platform::ShellContext& ctx);
  // The page's "关闭软件".
  void ExitApp();
  void quitFromTray();
  bool exitRequested() const;

  std::string AppVersion() const;

  // State: the caller of the *Locked pair holds `mu`.
  AppState loadStateLocked() const;
  Result<> saveStateLocked(const AppState& state) const;
  AppState LoadState();

  // Connecting belongs to App; these stay bound for the page but refuse.
  Result<> Disconnect();
  Result<> ConnectSelected(const ConnectPayload& payload);
  Result<> ConnectEntryNode(const std::string& entryID, const std::string& nodeID);

  std::mutex mu;  // guards state.json

 private:
  Paths paths_;
  std::function<void(int)> exitProcess_;
  LegacyOwner* owner_ = nullptr;
  std::atomic<platform::ShellContext*> ctx_{nullptr};
  mutable std::mutex trayMu_;
  bool exitRequested_ = false;
};

}  // namespace vlm
