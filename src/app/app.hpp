// App: the service client bound into the page — lifecycle hooks, the connection's fields,
// the trace and the small shell operations. It owns its LegacyApp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/service_root.hpp"
#include "app/trace.hpp"
#include "net/http_client.hpp"
#include "settings/settings.hpp"
#include "legacy/legacy_app.hpp"
#include "platform/clock.hpp"
#include "platform/shell.hpp"

namespace vlm {

struct ConnectionStatus {
  bool running = false;
  int64_t lease = 0;
  std::string node;
};
json toJsonValue(const ConnectionStatus& s);

struct AppEnv {
  Paths paths;
  std::string session;
  const platform::Clock* clock = nullptr;
  std::function<void(int)> exitProcess;  // empty: the real process exit
  Settings settings = defaultSettings();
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
  Result<> Disconnect();
  ConnectionStatus Status();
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
  int64_t routeCount() {
    std::lock_guard lock(mu_);
    return routeCount_;
  }

 private:
  explicit App(AppEnv env);
  // The caller holds mu_.
  Result<> stopLocked();
  // One service request with failover across roots; the answer body fully read.
  Result<net::Response> newServiceHTTP(const std::string& path, const std::string& method, const std::string& body,
                                       const std::string& token);

  std::unique_ptr<LegacyApp> legacy_;
  int64_t routeCount_ = -1;
  std::atomic<platform::ShellContext*> ctx_{nullptr};
  std::mutex mu_;
  std::atomic<uint64_t> epoch_{0};
  int64_t lease_ = 0;
  std::string token_;
  std::string protocol_;
  std::string nodeID_;
  std::string nodeName_;
  std::string data_;
  Settings settings_;
  ServiceRoot root_;
  std::unique_ptr<net::HttpClient> client_;
  Tracer tracer_;
};

}  // namespace vlm
