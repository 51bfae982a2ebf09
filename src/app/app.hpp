// App: the service client bound into the page — lifecycle hooks, the connection's fields,
// the trace and the small shell operations. It owns its LegacyApp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/trace.hpp"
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
  Tracer tracer_;
};

}  // namespace vlm
