// Inside the sandbox provider, shared by its files only (not a public header): its state in
// memory and what each part offers the others. provider.cpp holds the server and the routing
// of each request to its part, provider_service.cpp the service API and the account site's
// sign-in, provider_admin.cpp the fault switches tests drive, provider_files.cpp the update
// feeds, packages and the core download. Every part runs on the server's worker threads and
// takes `mu` for the state.
#pragma once

#include "sandbox/provider.hpp"

#include <openssl/rand.h>
#include "sandbox/account_site.hpp"

#include <chrono>
#include <map>
#include <set>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/version.hpp"

namespace vlm::sandbox {

using Clock = std::chrono::system_clock;

inline int64_t nowSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count(); }

inline std::string randomHex(size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lock(mu);
  std::vector<uint8_t> b(bytes);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return toHex(b);
}

inline std::string hostOf(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) host.resize(colon);
  return host;
}

inline void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

inline constexpr char kDemoEmail[] = "demo@example.com";
inline constexpr char kDemoPassword[] = "demo-password-1";
// A second user, so tests can sign out and in as somebody else.
inline constexpr char kOtherEmail[] = "other@example.com";
inline constexpr char kOtherPassword[] = "other-password-2";
inline constexpr int64_t kLeaseSeconds = 60;

struct Fault {
  std::string host = "*";
  std::string path = "*";
  int status = 0;
  std::optional<std::string> body;
  int hangMs = 0;
  size_t oversize = 0;
  std::string redirect;
  bool malformed = false;
  int remaining = -1;  // -1: until cleared
};

struct Entitlement {
  std::string id;
  std::string mode;
  int64_t hours = 0;
  std::string billingUnit;
  int64_t started = 0;
  int64_t expires = 0;
  int64_t charged = 0;
  int64_t activeAtMs = 0;   // pending until then
  int64_t stoppedAtMs = 0;  // stopping until then (0: not stopping)
};

inline int64_t nowMs() { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count(); }

inline std::string stateOf(const Entitlement& e) {
  int64_t now = nowMs();
  if (e.stoppedAtMs) return now >= e.stoppedAtMs ? "stopped" : "stopping";
  if (now < e.activeAtMs) return "pending";
  if (e.expires && nowSeconds() >= e.expires) return "expired";
  return "active";
}

struct Provider::Impl {
  ProviderOptions o;
  httplib::SSLServer http;
  std::thread thread;
  int port = 0;

  std::mutex mu;
  std::map<std::string, std::string> tokens;    // bearer token -> e-mail
  std::map<std::string, std::string> sessions;  // site session cookie -> e-mail
  std::map<std::string, std::string> passwords{{kDemoEmail, kDemoPassword}, {kOtherEmail, kOtherPassword}};
  std::map<std::string, int64_t> balances{{kDemoEmail, 50'000'000}, {kOtherEmail, 20'000'000}};
  std::map<std::string, std::optional<Entitlement>> entitlements;
  std::map<std::string, json> quotes;
  std::map<std::string, json> orders;       // request_key -> answer
  std::map<std::string, json> diagnostics;  // request_key -> answer
  std::map<std::string, std::string> sni;   // node id -> chosen SNI
  std::vector<Fault> faults;
  std::map<std::string, int> hits;  // "host path" -> count
  AccountSite account;              // ledgers, support, notices, notifications
  bool leasesExpire = false;
  int64_t leaseSeconds = kLeaseSeconds;  // length of each lease granted
  bool siteDown = false;
  bool tiersOnly = false;          // the state's price carries tiers instead of anchors
  int64_t quoteDelta = 0;          // quotes differ from the state's price by this much
  std::map<std::string, int> nodeDelayMs;     // node id -> delay of its connection answer
  std::set<std::string> failingNodes;         // node ids whose connection is refused
  std::set<std::string> refusedSNIs;          // SNIs the line does not accept
  std::string coreDownload = "good";          // "good", "short" (512 KiB) or "wrong" (one byte changed)
  // The update on offer: its version (empty: the feeds answer 404), how its package is served
  // ("good", "short": the connection breaks half-way, "broken": not a package, "huge": 128 MiB
  // and one byte without a length, "error": 500) and a pause per 64 KiB block.
  std::string updateVersion;
  std::string updateMode = "good";
  int updateDelayMs = 0;
  size_t updateSize = 2u << 20;
  // With a signed-update folder: "ours", "none", "other" (signed by another key) or
  // "tampered" (ours, one byte changed after signing).
  std::string updateSignature = "ours";

  explicit Impl(ProviderOptions options)
      : o(std::move(options)), http(o.pki.serverCert.c_str(), o.pki.serverKey.c_str()) {}



  static constexpr int64_t kFlexPerHour = 100000;

  json priceTable() const {
    if (tiersOnly) return json::array({json::array({24, 100000}), json::array({168, 80000}), json::array({750, 60000})});
    return json::array({json::array({24, 2000000}), json::array({750, 30000000})});
  }

  // The price of `h` reserved hours from the table, as the page computes it.
  int64_t reservedPrice(int64_t h) const {
    json table = priceTable();
    if (tiersOnly) {
      int64_t total = 0, previous = 0;
      for (const auto& t : table) {
        int64_t upper = t[0], rate = t[1];
        total += std::max<int64_t>(0, std::min(h, upper) - previous) * rate;
        previous = upper;
        if (upper >= h) break;
      }
      return total;
    }
    int64_t h0 = 0, p0 = 0;
    for (const auto& a : table) {
      int64_t H = a[0], P = a[1];
      if (h <= H) return (p0 * (H - h0) + (h - h0) * (P - p0) + 50 * (H - h0)) / (100 * (H - h0)) * 100;
      h0 = H;
      p0 = P;
    }
    return p0;
  }






  std::optional<std::string> bearerUser(const httplib::Request& req);
  std::optional<std::string> sessionUser(const httplib::Request& req);
  json nodes();
  json entitlementJson(const std::string& email);
  json price();
  json connectionConfig(const std::string& protocol, const std::string& serverName);
  // Applies a matching fault; true when it answered the request.
  bool applyFault(const httplib::Request& req, httplib::Response& res);
  void service(const std::string& resource, const httplib::Request& req, httplib::Response& res);
  void site(const std::string& path, const httplib::Request& req, httplib::Response& res);
  // Update feeds and packages on the three allowed hosts (and the code site's attachment host).
  bool updateRoute(const std::string& host, const std::string& path, httplib::Response& res);
  void coreFile(httplib::Response& res);
  void admin(const std::string& path, const httplib::Request& req, httplib::Response& res);
  void dispatch(const httplib::Request& req, httplib::Response& res);
};

}  // namespace vlm::sandbox
