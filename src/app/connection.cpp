// The connection lifecycle: connect with every stage traced, the lease renewal loop, the core's
// exit watcher, stop and disconnect. Every way out restores the user's system proxy.
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/connectivity.hpp"
#include "app/local_ports.hpp"
#include "legacy/config_builder.hpp"
#include "platform/elevation.hpp"
#include "platform/socket.hpp"
#include "util/files.hpp"

namespace vlm {

namespace {

// Present while a TUN core may have left routing behind.
constexpr char kTunMarker[] = "tun-routes";

// validateConfig refuses a service configuration that names a different port, and the preflight,
// the wait for the core and the tunnel probe all rely on this one value.
constexpr int kLocalPort = 20880;
// A second local inbound whose traffic Connect sends straight to the "proxy" outbound, whatever
// the user's routing rules say.
constexpr int kProbePort = 20881;
constexpr char kProbeTag[] = "new-repair-probe";
// The page recognises this text by "CAP_NET_ADMIN" and offers the grant beside it.
constexpr char kNeedNetAdmin[] =
    "代理所有应用需要核心拥有网络管理权限（CAP_NET_ADMIN）才能创建 TUN 网卡。可点击「授予权限」一次性授权：客户端将运行 "
    "pkexec setcap cap_net_admin+ep 为核心设置该权限，之后无需再次授权；或关闭「代理所有应用」后重新连接";

// Whether the core's log ends with its refusal to make a TUN interface without the right.
bool coreLacksNetAdmin(const std::string& logPath) {
  // An unreadable log becomes empty text, so the answer is false and the caller falls back to its
  // general start failure. The phrase is matched anywhere in the text read.
  const std::string tail = files::readAll(logPath).value_or("");
  return tail.find("needs the CAP_NET_ADMIN capability") != std::string::npos;
}

}  // namespace

// The replace handler turns invalid UTF-8 into the replacement character where the default handler
// would throw. Quotes and backslashes are escaped, so a"b becomes "a\"b" and cannot break out of
// the request body it is formatted into.
std::string quotedText(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

// Whole seconds on the injected clock, with the fraction cut off. Lease times are compared with
// this value, so they must use the same epoch and unit.
int64_t secondsNow(const platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

// Checks run from the outside in and the first mismatch decides the refusal text. Connect indexes
// inbounds[0] and outbounds[0] without further tests, so it depends on this having passed.
Result<> validateConfig(const json& config) {
  auto in = config.find("inbounds");
  if (in == config.end() || !in->is_array() || in->size() != 1) return fail("入站配置不合法");
  const json& inbound = (*in)[0];
  // The object test must come first, because value() throws on anything else. A missing key reads
  // as null, which differs from the wanted text and is refused like a wrong value.
  if (!inbound.is_object() || inbound.value("type", json()) != "mixed" || inbound.value("listen", json()) != "127.0.0.1" ||
      !inbound.contains("listen_port") || !inbound["listen_port"].is_number() || inbound["listen_port"] != kLocalPort) {
    return fail("拒绝非新服专属端口");
  }
  auto out = config.find("outbounds");
  if (out == config.end() || !out->is_array() || out->size() != 1) return fail("出口配置不合法");
  const json& outbound = (*out)[0];
  if (!outbound.is_object() || (outbound.value("type", json()) != "vless" && outbound.value("type", json()) != "hysteria2")) {
    return fail("出口协议不合法");
  }
  return {};
}

namespace {

// Refuses text and fractions, so a lease of 1.5 is rejected rather than cut to 1 by the later
// get<int64_t>.
bool isInteger(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

}  // namespace

std::string App::corePath() const { return legacy_->paths().singboxExePath(); }

// The service request and the configuration work run without mu_, so Status and Disconnect stay
// responsive during a slow fetch. The lock is taken only for connectLocked, after checking that no
// newer call has replaced this one.
Result<std::string> App::Connect(const std::string& token, const std::string& protocol, const std::string& nodeID) {
  const auto started = std::chrono::steady_clock::now();
  std::string stage = "fetch_config";
  trace("connect.begin", json{{"node_id", nodeID}, {"protocol", protocol}});
  // Each return below passes through here, so a traced begin gets its finish. The stage is
  // captured by reference, and connectLocked moves it on, so the trace names the step that was
  // reached.
  auto finish = [&](Result<std::string> r) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    trace("connect.finish", json{{"node_id", nodeID},
                                 {"protocol", protocol},
                                 {"stage", stage},
                                 {"result", r ? "ok" : "failed"},
                                 {"duration_ms", ms}});
    return r;
  };

  // Advancing the generation cancels connects still under way. If one call took 5 and a second
  // takes 6, the first finds 6 at its next check and gives up.
  const uint64_t generation = ++epoch_;
  if (protocol != "reality" && protocol != "hysteria2") return finish(fail("不支持的协议"));

  auto answer = Request("connection", "POST", fmt::format("{{\"protocol\":{},\"node_id\":{}}}", quotedText(protocol), quotedText(nodeID)), token);
  if (!answer) return finish(std::unexpected(answer.error()));
  auto doc = parseJson(*answer);
  const auto textOrNull = [&](const char* k) { return !doc->contains(k) || (*doc)[k].is_null() || (*doc)[k].is_string(); };
  // The order matters: doc is tested before textOrNull or any lookup uses it. The lease must lie
  // strictly in the future, so one equal to the current second is already refused.
  if (!doc || !doc->is_object() || !doc->contains("config") || !(*doc)["config"].is_object() ||
      !doc->contains("lease_until") || !isInteger((*doc)["lease_until"]) || !textOrNull("node") || !textOrNull("node_id") ||
      (*doc)["lease_until"].get<int64_t>() <= secondsNow(clock_)) {
    return finish(fail("授权已过期，请刷新"));
  }
  json config = (*doc)["config"];
  if (auto v = validateConfig(config); !v) return finish(std::unexpected(v.error()));
  const int64_t leaseUntil = (*doc)["lease_until"].get<int64_t>();
  const std::string nodeName = (*doc)["node"].is_string() ? (*doc)["node"].get<std::string>() : "";
  std::string answeredID = doc->contains("node_id") && (*doc)["node_id"].is_string() ? (*doc)["node_id"].get<std::string>() : "";
  // The renewal loop asks for the stored ID, so the node the service answered with wins over the
  // requested one, which serves only when the answer names none.
  if (answeredID.empty()) answeredID = nodeID;

  stage = "build_routes";
  AppState state = legacy_->LoadState();
  // Of the service's configuration only its single outbound and single inbound are carried over;
  // the routing is built here from the user's saved mode and domain lists.
  json built = buildConfigWithOutbound(*legacy_, config["outbounds"][0], state.Mode, state.ProxyDomains, state.DirectDomains);
  config["inbounds"][0]["listen_port"] = kLocalPort;
  json inbounds = json::array({config["inbounds"][0],
                               json{{"type", "mixed"}, {"tag", kProbeTag}, {"listen", "127.0.0.1"}, {"listen_port", kProbePort}}});
  // The core takes the first rule that matches, so the probe's rule has to stand ahead of the
  // built ones. Behind them, a direct rule could catch the probe's traffic.
  json rules = json::array({json{{"inbound", json::array({kProbeTag})}, {"outbound", "proxy"}}});
  if (built.contains("route") && built["route"].is_object()) {
    if (auto it = built["route"].find("rules"); it != built["route"].end() && it->is_array()) {
      for (const auto& r : *it) rules.push_back(r);
    }
  } else {
    built["route"] = json::object();
  }
  built["route"]["rules"] = std::move(rules);
  if (state.ProxyAllApps) {
    inbounds.push_back(json{{"type", "tun"},
                            {"tag", "tun-in"},
                            {"interface_name", "VelmoraNewTun"},
                            {"address", json::array({"172.29.0.1/30", "fdfe:dcba:9877::1/126"})},
                            {"auto_route", true},
                            {"strict_route", true},
                            {"stack", "mixed"}});
  }
  built["inbounds"] = std::move(inbounds);

  std::lock_guard lock(mu_);
  // A disconnect or another connect may have come in during the fetch. Both advance the
  // generation, so this stale attempt stops before it touches the running core or the system
  // proxy.
  if (epoch_ != generation) return finish(fail("连接已取消"));
  return finish(connectLocked(generation, built, state.ProxyAllApps, stage, leaseUntil, token, protocol, answeredID, nodeName));
}

// The right is attached to the core's file and takes effect when that file is next executed, which
// is why the text asks the user to connect again.
Result<std::string> App::GrantCoreNetAdmin() {
  platform::Elevator& elevator = legacy_->elevator ? *legacy_->elevator : platform::systemElevator();
  const std::string path = corePath();
  if (auto r = elevator.grantNetAdmin(path); !r) return std::unexpected(r.error());
  return "已运行 pkexec setcap cap_net_admin+ep " + path + "：核心现在可以创建 TUN 网卡（客户端本身仍以普通用户运行），请重新连接";
}

// The caller holds mu_ throughout, so Status waits until the attempt ends. Disconnect still gets
// through: it advances the generation before it asks for the lock, and the checks below see that.
// Once cmd_ is set, each failure path calls stopLocked to undo the start.
Result<std::string> App::connectLocked(uint64_t generation, const json& finalConfig, bool tun, std::string& stage,
                                       int64_t leaseUntil, const std::string& token, const std::string& protocol,
                                       const std::string& nodeID, const std::string& nodeName) {
  stage = "proxy_preflight";
  // This must come before the port test, since a previous core of our own would still hold the
  // port. If the old proxy settings cannot be put back, nothing new is started on top of them.
  if (auto r = stopLocked(); !r) return std::unexpected(wrap("恢复上一次系统代理失败", r.error()));
  if (auto r = proxy_.proxyAvailable(); !r) return std::unexpected(r.error());
  if (!localPortFree(kLocalPort)) {
    // Hyper-V and WSL take whole port ranges on Windows; no program can bind there, so waiting
    // for the port to come free would never help.
    if (platform::loopbackPortReserved(kLocalPort)) {
      return fail(fmt::format("新服本地端口 {} 位于 Windows 保留的端口范围内（Hyper-V、WSL 等会保留端口段，"
                              "可在命令提示符运行 netsh int ipv4 show excludedportrange protocol=tcp 查看）",
                              kLocalPort));
    }
    return fail("新服本地端口已被占用，不会终止其他程序");
  }
  const std::string configPath = legacy_->paths().configPath();
  (void)files::makeDirs(data_, 0700);
  (void)files::makeDirs(legacy_->paths().localDataDir(), 0700);  // the core's log
  if (auto w = files::writeAtomic(configPath, dumpCompact(finalConfig), 0600); !w) return std::unexpected(w.error());

  stage = "core_config_check";
  // The check writes into the core log, which the run truncates anyway: a refusal then names the
  // core's own reason, and the diagnosis finds that line after the failed connect.
  const std::string logPath = legacy_->paths().logPath();
  // A bad configuration is caught here, before a core process is kept or any connection field
  // changes.
  auto checked = platform::runWithLimit(launcher_, {corePath(), {"check", "-c", configPath}, logPath}, std::chrono::seconds(8));
  if (!checked || *checked != 0) {
    // The log is consulted only when the check gave an exit code; without one, its lines may not
    // belong to this check.
    std::string line = checked ? recentSingboxError(logPath) : std::string();
    if (line.empty()) return fail("新服核心配置检查失败");
    return std::unexpected(wrap("新服核心配置检查失败", Error(std::move(line))));
  }
  stage = "core_start";
  auto child = launcher_.start({corePath(), {"run", "-c", configPath}, logPath});
  if (!child) return std::unexpected(child.error());
  // The returned callable is handed to the exit watcher, which runs it once the core has ended. On
  // failure the core is killed and waited for here, because cmd_ does not hold it yet and
  // stopLocked would miss it.
  auto release = launcher_.attach(**child);
  if (!release) {
    (void)(*child)->kill();
    (*child)->wait();
    return fail("无法建立新服核心进程保护");
  }
  cmd_ = *child;
  lease_ = leaseUntil;
  token_ = token;
  protocol_ = protocol;
  nodeID_ = nodeID;
  nodeName_ = nodeName;
  {
    std::lock_guard w(exitWatchersMu_);
    // Only watchers that have set their flag are joined. An unfinished one may be waiting for mu_,
    // which this thread holds, so joining it would deadlock.
    std::erase_if(exitWatchers_, [](ExitWatcher& ew) {
      if (!ew.done->load()) return false;
      ew.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread shares ownership of the child and the flag, so both outlive a reset of cmd_ and
    // the removal of the watcher's entry.
    exitWatchers_.push_back({std::thread([this, c = *child, r = *release, done] {
                               watchExit(c, r);
                               *done = true;
                             }),
                             done});
  }

  auto cancel = [&]() -> Result<std::string> {
    (void)stopLocked();
    return fail("连接已取消");
  };
  bool exited = false;
  const bool up = waitForLocalPort(kLocalPort, std::chrono::seconds(3), [&] {
    // A core that ended at start (a refused inbound, say) will never listen: fail now.
    exited = (*child)->waitFor(std::chrono::milliseconds(0)).has_value();
    return epoch_ != generation || exited;
  });
  // Cancellation is tested before failure, so a disconnect during the wait is reported as such and
  // not as a core that would not start.
  if (!up && epoch_ != generation) return cancel();
  if (!up) {
    (void)stopLocked();
    // The core says so in one line when it may not make its TUN interface; the page then
    // offers to grant the right once.
    if (tun && exited && coreLacksNetAdmin(logPath)) return fail(kNeedNetAdmin);
    return fail("新服核心未能启动");
  }
  // Listening means its routes are in: from now on a crash may leave the block behind.
  if (tun) (void)files::writeAtomic(data_ + "/" + kTunMarker, "", 0600);

  stage = "tunnel_probe";
  {
    // The tunnel is tried through the local port while the system proxy is still untouched, so a
    // dead node never takes over the user's browsing. Only status 204 counts; a 200 from some
    // intercepting page is a failure.
    auto r = fetchThroughCore(kLocalPort, settings_.tunnelCheckURL, std::chrono::seconds(8), net::RedirectMode::Follow);
    if (!r || r->status != 204) {
      (void)stopLocked();
      return fail("节点连通验证未通过，系统代理未改变");
    }
  }
  // Last check before the system proxy changes. A disconnect arriving later waits for mu_ and then
  // undoes the proxy through its own stopLocked.
  if (epoch_ != generation) return cancel();

  stage = "enable_proxy";
  if (auto r = proxy_.enableProxy(data_, tun); !r) {
    std::string text = r.error().text;
    // If the cleanup fails too, its error goes on a second line so that neither reason is lost.
    if (auto s = stopLocked(); !s) text += "\n" + s.error().text;
    return fail(text);
  }
  stage = "connected";
  return "已连接 " + nodeName + " · " + protocol;
}

// Waits for the core without holding mu_, then cleans up if the core ended on its own.
void App::watchExit(std::shared_ptr<platform::Child> child, std::function<void()> release) {
  int code = child->wait();
  trace("core.exit", json{{"reason", fmt::format("exit_{}", code == 0)}, {"status", code}});
  if (release) release();
  std::lock_guard lock(mu_);
  // stopLocked clears cmd_ and a later connect stores another child there. Without this
  // comparison, the watcher of an old core would restore the proxy underneath the new connection.
  if (cmd_ == child) {
    (void)proxy_.restoreProxy(data_);
    cmd_.reset();
    token_.clear();
  }
}

// The marker is deleted only after the core's command exits with 0, so a failed release is tried
// again on the next call. Without a marker no process is started.
void App::releaseTunBlock() {
  const std::string marker = data_ + "/" + kTunMarker;
  std::error_code ec;
  if (!std::filesystem::exists(files::fsPath(marker), ec)) return;
  auto r = platform::runWithLimit(launcher_, {corePath(), {"release-routes"}, ""}, std::chrono::seconds(5));
  if (r && *r == 0) {
    std::filesystem::remove(files::fsPath(marker), ec);
    trace("tun.released");
  } else {
    trace("tun.release_failed", json{{"error", r ? fmt::format("exit {}", *r) : r.error().text}});
  }
}

// Works with no core running too: it still lifts a leftover TUN block and restores the proxy. If
// the kill fails it returns early with cmd_ and the lease kept, so Status goes on reporting the
// core as running.
Result<> App::stopLocked() {
  if (cmd_) {
    if (auto k = cmd_->kill(); !k) return std::unexpected(wrap("无法断开当前代理进程", k.error()));
    // A killed core keeps its listening port until it has really ended; a reconnect right
    // after this stop would otherwise find 20880 taken by our own dying core.
    (void)cmd_->waitFor(std::chrono::seconds(2));
    cmd_.reset();
  }
  releaseTunBlock();
  lease_ = 0;
  token_.clear();
  return proxy_.restoreProxy(data_);
}

Result<> App::Disconnect() {
  trace("connect.disconnect", json{{"reason", "user_or_shutdown"}});
  // Advanced before the lock is requested, because a connect in progress holds mu_ and can only
  // learn of the cancellation through this counter.
  ++epoch_;
  std::lock_guard lock(mu_);
  return stopLocked();
}

Result<> App::stopAndHoldForInstall(const std::function<Result<>()>& then) {
  ++epoch_;
  std::lock_guard lock(mu_);
  // When the stop fails, `then` is not run and the error goes back to the caller.
  if (auto r = stopLocked(); !r) return r;
  return then ? then() : Result<>{};
}

ConnectionStatus App::Status() {
  std::lock_guard lock(mu_);
  // The node name is not cleared by a stop, so it still names the last node while running is
  // false.
  return ConnectionStatus{cmd_ != nullptr, lease_, nodeName_};
}

// Each round copies the connection's fields under mu_, sends the renewal without the lock, then
// locks again to apply the result.
void App::watch() {
  for (;;) {
    {
      std::unique_lock lock(watchMu_);
      // Returns true only when the stop flag is set, which ends the thread at once; a plain
      // timeout gives false and starts a renewal round.
      if (watchCv_.wait_for(lock, watchInterval_, [this] { return watchStop_; })) return;
    }
    std::string token, protocol, nodeID;
    std::shared_ptr<platform::Child> cmd;
    int64_t lease = 0;
    uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      token = token_;
      protocol = protocol_;
      nodeID = nodeID_;
      cmd = cmd_;
      lease = lease_;
      generation = epoch_;
    }
    if (!cmd) continue;
    int64_t renewed = 0;
    auto r = Request("connection", "POST", fmt::format("{{\"protocol\":{},\"node_id\":{}}}", quotedText(protocol), quotedText(nodeID)), token);
    if (r) {
      // A malformed answer leaves renewed at 0 and so counts the same as a failed request.
      if (auto doc = parseJson(*r); doc && doc->is_object() && doc->contains("lease_until") && isInteger((*doc)["lease_until"])) {
        renewed = (*doc)["lease_until"].get<int64_t>();
      }
    }
    std::lock_guard lock(mu_);
    // The answer belongs to the connection copied above. If that was stopped or replaced
    // meanwhile, applying it would extend or end the wrong one.
    if (epoch_ != generation || !cmd_) continue;
    const int64_t now = secondsNow(clock_);
    // A failed renewal is tolerated until the old lease runs out. With now 1000 and lease 1060, an
    // answer of 1300 moves the lease to 1300, while no answer changes nothing; the first failed
    // round at 1060 or later stops the core.
    if (renewed > now) {
      lease_ = renewed;
    } else if (now >= lease) {
      trace("lease.expired", json{{"node_id", nodeID}, {"protocol", protocol}});
      (void)stopLocked();
    }
  }
}

}  // namespace vlm
