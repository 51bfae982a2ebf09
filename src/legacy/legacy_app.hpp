// LegacyApp: the second bound object — local state, routing, configuration, account site,
// updates and diagnostics. This header holds the object and the operations of its lifecycle
// and state; other concerns add their own headers.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <functional>
#include <mutex>
#include <string>

#include "legacy/paths.hpp"
#include "legacy/state.hpp"
#include "legacy/web_records.hpp"
#include "net/http_client.hpp"
#include "settings/settings.hpp"
#include "platform/elevation.hpp"
#include "platform/shell.hpp"
#include "util/error.hpp"

namespace vlm {

// What LegacyApp needs of the App that owns it.
class LegacyOwner {
 public:
  virtual ~LegacyOwner() = default;
  // The current service root, which the account site shares.
  virtual std::string apiRoot() const = 0;
  // Before an installer runs: cancels a connection attempt, stops the core and restores the
  // system proxy, then runs `then` while no connection can start; the first error wins.
  virtual Result<> stopAndHoldForInstall(const std::function<Result<>()>& then) = 0;
  // The system proxy no longer points at the client (or the check cannot tell).
  virtual Result<> proxyReadyForInstall() = 0;
};

// The update lock and what it guards: the installer downloaded and verified in this run and
// the SHA-256 of its bytes (neither survives a restart).
struct UpdateState {
  std::mutex mu;
  std::string installer;
  std::string digest;
  // The whole of one download attempt, redirects included (tests shorten it).
  std::chrono::milliseconds downloadLimit{std::chrono::seconds(600)};
};

// One account-site answer: the decoded object (empty when the body was not an object) and
// the HTTP status.
struct WebAnswer {
  json object = json::object();
  int status = 0;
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
  explicit LegacyApp(Paths paths, std::function<void(int)> exitProcess = {}, Settings settings = defaultSettings());

  void setOwner(LegacyOwner* owner) { owner_ = owner; }
  void setContext(platform::ShellContext* ctx) { ctx_.store(ctx); }
  platform::ShellContext* context() const { return ctx_.load(); }
  const Paths& paths() const { return paths_; }
  const Settings& settings() const { return settings_; }

  // Window close: true keeps it open (and minimises it 80 ms later) unless the user asked to quit.
  bool beforeClose(platform::ShellContext& ctx);
  // The page's "关闭软件".
  void ExitApp();
  void quitFromTray();
  bool exitRequested() const;

  std::string AppVersion() const;

  // Appends "YYYY-MM-DD HH:MM:SS message\r\n" (local time) to app.log in one write; a log
  // that cannot be opened drops the line silently.
  void appendAppLog(std::string_view message) const;

  // State: the caller of the *Locked pair holds `mu`.
  AppState loadStateLocked() const;
  Result<> saveStateLocked(const AppState& state) const;
  AppState LoadState();

  // Connecting belongs to App; these stay bound for the page but refuse.
  Result<> Disconnect();
  Result<> ConnectSelected(const ConnectPayload& payload);
  Result<> ConnectEntryNode(const std::string& entryID, const std::string& nodeID);

  // Account site: the shared client and its requests. A request holds the client it was
  // given, so a session ended meanwhile never pulls the client from under it.
  std::shared_ptr<net::HttpClient> getWebClient();
  // Forgets the account-site session (its cookies and the root it went to): whoever signs in
  // next starts without the last account's billing and support chat.
  void EndWebSession();
  Result<WebAnswer> webJSON(const std::string& root, const std::string& method, const std::string& path,
                            const std::optional<json>& body);
  std::string WebHealthCheck(const std::string& root);
  WebClientConfigData WebClientConfig();
  WebClientConfigData FetchRemoteDomainList();

  // Account sign-in and profile.
  WebLoginResult WebLogin(const std::string& root, const std::string& account, const std::string& password);
  json WebAntibotConfig(const std::string& root);
  json WebSmartChallenge(const std::string& root);
  WebResult WebCaptchaImage(const std::string& root);
  WebLoginResult WebRegister(const std::string& root, const std::string& account, const std::string& password,
                             const std::string& confirmation, const std::string& challengeID, int64_t answerIndex,
                             const std::string& imageCode, const std::string& invitationCode);
  WebResult WebChangePassword(const std::string& root, const std::string& current, const std::string& next);
  WebResult WebOpenSite(const std::string& root, const std::string& path);
  WebBalanceData WebBalance(const std::string& root);

  // Tests replace how pages are opened and what time the sign-in signs.
  void setURLOpener(std::function<Result<>(const std::string&)> opener) { openURL_ = std::move(opener); }
  void setNow(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }
  std::string loginRoot();

  std::mutex mu;  // guards state.json, the shared site client and loginRoot
  UpdateState update;
  LegacyOwner* owner() const { return owner_; }
  // How installers are started with elevation and which package form this build takes
  // (tests replace both).
  platform::Elevator* elevator = nullptr;  // null: the system's
  std::function<void(const std::string&, const json&)> emitOverride;  // events, for tests
  void emit(const std::string& name, const json& data) const;

 private:
  Paths paths_;
  Settings settings_;
  std::shared_ptr<net::HttpClient> webClient_;
  std::string loginRoot_;
  std::function<Result<>(const std::string&)> openURL_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::function<void(int)> exitProcess_;
  LegacyOwner* owner_ = nullptr;
  std::atomic<platform::ShellContext*> ctx_{nullptr};
  mutable std::mutex trayMu_;
  bool exitRequested_ = false;
};

}  // namespace vlm
