// App: the service client bound into the page — lifecycle hooks, the connection's fields,
// the trace and the small shell operations. It owns its LegacyApp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <mutex>
#include <string>

#include "app/service_root.hpp"
#include "app/trace.hpp"
#include "legacy/system_proxy.hpp"
#include "net/http_client.hpp"
#include "platform/process.hpp"
#include "settings/settings.hpp"
#include "legacy/legacy_app.hpp"
#include "legacy/route_log.hpp"
#include "platform/clock.hpp"
#include "platform/shell.hpp"

namespace vlm {

struct ConnectionStatus {
  bool running = false;
  int64_t lease = 0;
  std::string node;
};
json toJsonValue(const ConnectionStatus& s);

// The service configuration's shape a connection accepts: one mixed inbound on
// 127.0.0.1:20880 and one vless or hysteria2 outbound; otherwise the matching refusal text.
Result<> validateConfig(const json& config);
// A double-quoted text with escapes (the form of the service's request bodies).
std::string quotedText(const std::string& s);

struct NodeTestResult {
  std::string nodeID;
  bool ok = false;
  int64_t durationMS = 0;
  std::string error;  // left out when empty
};
json toJsonValue(const NodeTestResult& r);

struct GoogleProbe {
  bool ok = false;
  int status = 0;
};
json toJsonValue(const GoogleProbe& r);

struct DiagnosticUpload {
  std::string id;
  std::string path;  // left out when empty
  bool uploaded = false;
};
json toJsonValue(const DiagnosticUpload& u);


struct AppEnv {
  Paths paths;
  std::string session;
  const platform::Clock* clock = nullptr;
  std::function<void(int)> exitProcess;  // empty: the real process exit
  Settings settings = defaultSettings();
  platform::Launcher* launcher = nullptr;              // null: the system's
  platform::NetCounterSource* interfaces = nullptr;    // null: the system's
  std::chrono::milliseconds watchInterval{10000};      // lease renewal period
  // Opens the system proxy store by id; empty: the real stores.
  SystemProxy::OpenStore openProxyStore;
};

class App final : public LegacyOwner {
 public:
  static std::unique_ptr<App> NewApp(AppEnv env);
  ~App() override;

  // Shell hooks.
  void startup(platform::ShellContext& ctx);
  void shutdown(platform::ShellContext& ctx);

  // Bound methods.
  void Trace(const std::string& event, const std::string& detailText);
  Result<> Copy(const std::string& text);
  void SetPageLayout(const std::string& page);
  Result<std::string> Connect(const std::string& token, const std::string& protocol, const std::string& nodeID);
  Result<> Disconnect();
  ConnectionStatus Status();
  // Gives the core the right to make its TUN interface (pkexec setcap); says what it ran.
  Result<std::string> GrantCoreNetAdmin();
  Result<std::vector<NodeTestResult>> TestNodes(const std::string& token, const std::string& protocol,
                                                const std::string& idsText);
  GoogleProbe ProbeGoogle();
  Result<DiagnosticUpload> UploadDiagnostics(const std::string& token, bool save);
  Result<std::string> SaveDiagnostics();
  Result<std::string> ExportDiagnostics();
  std::string collectSupportDiagnostics();
  Result<std::string> Request(const std::string& path, const std::string& method, const std::string& body,
                              const std::string& token);
  std::string GetAPIRoot() const { return root_.get(); }
  Result<> SetAPIRoot(const std::string& text);
  Result<json> Login(const std::string& account, const std::string& password);

  // The current service root (also the account site's).
  std::string apiRoot() const override { return root_.get(); }
  const Settings& settings() const { return settings_; }

  void trace(std::string_view event, const std::optional<json>& detail = std::nullopt) const;

  LegacyApp& legacy() { return *legacy_; }
  const std::string& dataDir() const { return data_; }
  platform::ShellContext* context() const { return ctx_.load(); }
  // Rows of this App's core log (see legacy/route_log.hpp); a change in their number is traced.
  std::vector<RouteLogViewItem> RouteLogs();
  int64_t routeCount() {
    std::lock_guard lock(mu_);
    return routeCount_;
  }

  // The update path: stop the connection with the generation advanced first, and run `then`
  // while holding the connection lock, so no connect can start before the installer does.
  Result<> stopAndHoldForInstall(const std::function<Result<>()>& then) override;
  Result<> proxyReadyForInstall() override { return proxy_.proxyReadyForInstall(); }
  SystemProxy& systemProxy() { return proxy_; }
  // The machine's interface list this App reads (the system's, or a test's).
  platform::NetCounterSource& interfaces() { return *interfaces_; }
  platform::Launcher& launcher() { return launcher_; }
  std::string corePath() const;

 private:
  explicit App(AppEnv env);
  // The caller holds mu_.
  Result<> stopLocked();
  // A TUN core under strict routing that dies without its clean stop leaves its block in
  // place, so traffic stops rather than leaks; this lifts it (the core's "release-routes")
  // once a TUN core has run, at a disconnect, before the next connect and at start.
  void releaseTunBlock();
  void watch();
  std::string bundleHeader();
  std::string bundleFile(std::string_view name) const;
  Result<> testSingleNode(const std::string& token, const std::string& protocol, const std::string& nodeID);
  // Fetches the probe check URL through the SOCKS5 proxy on `port` (10 s, no redirects).
  GoogleProbe googleProbeHTTP(int port);
  // GET `url` through the local core's SOCKS5 port, the host name resolved by the core.
  std::mutex probeClientsMu_;
  std::map<std::tuple<int, int, long long>, std::unique_ptr<net::HttpClient>> probeClients_;
  Result<net::Response> fetchThroughCore(int port, const std::string& url, std::chrono::seconds limit,
                                         net::RedirectMode redirects);
  void watchExit(std::shared_ptr<platform::Child> child, std::function<void()> release);
  Result<std::string> connectLocked(uint64_t generation, const json& finalConfig, bool tun, std::string& stage,
                                    int64_t leaseUntil, const std::string& token, const std::string& protocol,
                                    const std::string& nodeID, const std::string& nodeName);
  // One service request with failover across roots; the answer body fully read.
  Result<net::Response> newServiceHTTP(const std::string& path, const std::string& method, const std::string& body,
                                       const std::string& token);

  std::unique_ptr<LegacyApp> legacy_;
  int64_t routeCount_ = -1;
  std::atomic<platform::ShellContext*> ctx_{nullptr};
  struct DiagnosticPending {
    std::string owner;  // SHA-256 of the token that prepared it
    std::string body;   // the request body, byte for byte as sent
    std::string text;   // the bundle
  };
  std::mutex diagnosticMu_;
  std::optional<DiagnosticPending> pendingDiagnostic_;
  std::mutex probeMu_;
  std::atomic<bool> shuttingDown_{false};
  std::mutex mu_;
  std::atomic<uint64_t> epoch_{0};
  std::shared_ptr<platform::Child> cmd_;
  int64_t lease_ = 0;
  std::string token_;
  // The account each service token was issued to, as the sign-ins answered; a sign-in again
  // for the connection's own account hands the lease renewals its new token.
  std::map<std::string, std::string> tokenAccounts_;
  std::string protocol_;
  std::string nodeID_;
  std::string nodeName_;
  std::string data_;
  std::string session_;
  Settings settings_;
  ServiceRoot root_;
  std::unique_ptr<net::HttpClient> client_;
  Tracer tracer_;
  const platform::Clock& clock_;
  platform::Launcher& launcher_;
  SystemProxy proxy_;
  platform::NetCounterSource* interfaces_ = nullptr;
  std::chrono::milliseconds watchInterval_;
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool watchStop_ = false;
  std::thread watchThread_;
  // One watcher per started core; a finished one is joined when the next starts, so a long
  // run of connects (a repair walks many) holds no finished threads and their stacks.
  struct ExitWatcher {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex exitWatchersMu_;
  std::vector<ExitWatcher> exitWatchers_;
};

}  // namespace vlm
