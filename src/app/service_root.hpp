// The service root: which https origin every service and account-site request goes to, its
// validation, and failover to a healthy candidate (cached or published remotely) when the
// current root fails. The root itself lives in memory; the user's choice is saved in
// `pro-api-root.txt`, successful candidate lists in `api-domains.json`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/trace.hpp"
#include "net/http_client.hpp"
#include "settings/settings.hpp"

namespace vlm {

// "https://" + host as written, or empty when `text` is not a bare https origin (no user
// information, port, query, fragment, or path other than slashes). A text without "://" is
// taken as a host.
std::string validAPIRoot(std::string_view text);

// A proxy-free client that refuses every redirect with "域名发现禁止跳转".
std::unique_ptr<net::HttpClient> newDiscoveryClient(std::chrono::milliseconds timeout, const Settings& settings);

class ServiceRoot {
 public:
  explicit ServiceRoot(std::string initial) : root_(std::move(initial)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return root_;
  }
  void set(std::string root) {
    std::lock_guard lock(mu_);
    root_ = std::move(root);
  }

 private:
  mutable std::mutex mu_;
  std::string root_;
};

// Sends through `sendTo(root)` to the current root; on a transport failure or a status of
// 500 or more, probes the candidates and moves the root to the first healthy one that serves
// the request. Fails with "主域名及备用域名暂不可用，请检查网络后重试".
struct Failover {
  ServiceRoot& root;
  const Settings& settings;
  std::string dataDir;
  const Tracer& tracer;
  std::function<Result<net::Response>(const std::string& root)> sendTo;

  Result<net::Response> send() const;
};

}  // namespace vlm
