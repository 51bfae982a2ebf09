// The connectivity diagnosis and the line probe. The diagnosis runs a fixed series of local
// checks against the running connection (core, local port, system proxy, TUN adapter or
// coverage note, the line probe, the core log) and turns each into a row with a level and a
// text for the user; it never fails as a call. The line probe tells a dead server from an
// interfered-with TLS name by a second handshake with a random name, then times a fetch
// through the core's local port. Everything is read fresh per call; nothing is cached, no
// lock is held except while the saved state is loaded; every network step has its own limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/net_counters.hpp"
#include "platform/random.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace vlm {

struct DiagnosticCheck {
  std::string Name;
  bool OK = false;
  std::string Level;  // "ok", "info", "warning" or "error"
  std::string Message;
  std::string Advice;  // empty for passing checks
};
json toJsonValue(const DiagnosticCheck& c);

struct LineProbe {
  bool OK = false;
  std::string Stage;  // "tcp", "tls", "sni", "proxy", "ok"; empty only in the empty record
  int64_t LatencyMs = 0;
  std::string SNI;
  std::string Server;  // host:port, an IPv6 host in brackets
  std::string Protocol;
  std::string Reason;
  std::string Detail;
};
json toJsonValue(const LineProbe& p);

struct DiagnosticResult {
  bool Running = false;
  bool Healthy = false;
  std::string Mode;
  std::string Summary;
  std::vector<DiagnosticCheck> Checks;
  LineProbe Probe;
  bool NeedsRestart = false;
};
json toJsonValue(const DiagnosticResult& r);

struct LegacyStatus {
  bool Running = false;
  std::string Message;  // "已连接新服" or "未连接"
};
json toJsonValue(const LegacyStatus& s);

struct EnvCheckResult {
  bool HasIssues = false;
  bool NeedsRestart = false;
  std::vector<std::string> Warnings;  // written as null when empty
  std::vector<std::string> Info;      // written as null when empty
};
json toJsonValue(const EnvCheckResult& r);

// --- Building blocks ---

// Opens a TCP connection to host:port within `timeout` and closes it at once.
Result<> tcpDialCheck(const std::string& host, const std::string& port, std::chrono::milliseconds timeout);

struct SystemProxyReading {
  bool enabled = false;
  std::string server;  // empty when the store holds none
};
// The system proxy store's enable flag and server text. An unreadable store, or one without
// the enable value, is an error.
Result<SystemProxyReading> readWinINETProxy(SystemProxy& proxy);

// Whether the first interface whose name equals `name` ignoring case, or contains it
// lower-cased, is up. False when none matches or the list cannot be read.
bool tunInterfaceUp(platform::NetCounterSource& interfaces, std::string_view name);

// The newest non-blank line within the log's last 20,000 bytes that names a serious failure
// (trimmed; cut to 220 bytes plus "..."), or empty.
std::string recentSingboxError(const std::string& path);

struct LineEndpoint {
  std::string server;  // as written in the configuration
  std::string port;    // decimal
  std::string sni;
  std::string type;
};
// The first outbound tagged "proxy" with a non-blank server in the running configuration.
Result<LineEndpoint> currentProxyEndpoint(const std::string& configPath);

// A TLS client handshake (server name `sni`, none when empty or an address; no certificate
// check; TLS 1.2 at least) with one deadline over the connect and the whole handshake.
Result<> tlsHandshakeProbe(const std::string& host, const std::string& port, const std::string& sni,
                           std::chrono::milliseconds timeout);

// Twelve random lower-case hexadecimal digits and ".com".
std::string randomSNI(platform::Random& random);

struct TimedFetch {
  bool ok = false;
  int64_t ms = -1;
  std::string detail;
};
struct FetchSetup {
  std::string proxyHost = "127.0.0.1";
  int proxyPort = 20880;
  std::string extraCAFile;
};
// GET `url` through the local HTTP proxy with User-Agent "VelmoraVPN/probe"; any final status
// 200-399 is success, timed from sending to the answer.
TimedFetch httpProxyProbeTimed(const std::string& url, std::chrono::milliseconds timeout, const FetchSetup& setup = {});

// --- The probe and the diagnosis with their inputs spelt out (what tests drive) ---

struct ProbeSetup {
  bool running = false;
  std::string configPath;
  std::string checkURL;
  FetchSetup fetch;
  platform::Random* random = nullptr;  // null: the system's
  std::chrono::milliseconds dialTimeout{5000}, tlsTimeout{8000}, fetchTimeout{8000};
};
LineProbe probeLine(const ProbeSetup& setup);

struct DiagnosisInputs {
  bool running = false;
  bool proxyAllApps = false;
  std::function<Result<SystemProxyReading>()> readProxy;
  platform::NetCounterSource* interfaces = nullptr;
  std::function<LineProbe()> probe;
  std::string logPath;
  std::string checkSite;  // the probe's check site, named in the rows
  std::string localHost = "127.0.0.1";
  std::string localPort = "20880";
  std::chrono::milliseconds portTimeout{1200};
};
DiagnosticResult diagnose(const DiagnosisInputs& in);

// The host of the check URL, which the rows name.
std::string checkSiteName(const std::string& checkURL);

// --- Bound operations ---

LegacyStatus GetStatus(App& app);
LineProbe ProbeCurrentLine(App& app);
DiagnosticResult CheckConnectivity(App& app);
DiagnosticResult RepairNetwork();
EnvCheckResult DeepRepairNetwork();
EnvCheckResult CheckEnvironment();
// Widens the window to 896 keeping its height (820 when it has none); the argument is unused.
void SetSideExpanded(LegacyApp& legacy, bool expanded);

}  // namespace vlm
