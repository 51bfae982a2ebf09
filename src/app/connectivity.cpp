/*
 * Finds out whether the connection carries traffic and, if not, at which layer it breaks, and
 * words the findings as rows with advice for the page. CheckConnectivity gathers the App's state
 * and callbacks into a DiagnosisInputs, and diagnose turns them into rows, a summary and a health
 * flag. Its line probe runs through ProbeCurrentLine to probeLine, which reads the server from the
 * core's run configuration, then tries TCP, TLS and a fetch through the local proxy in that order.
 * The first stage to fail names the cause. probeLine and diagnose work only from the structs they
 * are given and keep no state between calls.
 */
#include "app/connectivity.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/http_client.hpp"
#include "net/tcp_connect.hpp"
#include "net/url.hpp"
#include "platform/socket.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace vlm {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCoreName = "核心进程";
// Both the name the connection's TUN inbound really creates and the older one count.
constexpr std::string_view kTunNames[] = {"VelmoraNewTun", "VelmoraTun"};
// Bytes read from the end of the core's log; an error further back than this is not considered
// recent.
constexpr size_t kLogWindow = 20000;
constexpr size_t kLogLineMax = 220;

DiagnosticCheck pass(std::string name, std::string message, std::string advice = {}) {
  return DiagnosticCheck{std::move(name), true, "ok", std::move(message), std::move(advice)};
}
// The row's ok flag is false for each level passed here, "info" included, so the level and not the
// flag decides whether the diagnosis is healthy.
DiagnosticCheck problem(std::string name, std::string level, std::string message, std::string advice) {
  return DiagnosticCheck{std::move(name), false, std::move(level), std::move(message), std::move(advice)};
}

std::string lower(std::string_view s) { return text::toLower(s); }

// The text of the TLS layer's newest error, or of the socket's when it has none.
std::string tlsErrorText(int sslError, int ret, int savedErrno) {
  // Takes one error off this thread's OpenSSL queue and drops the rest, so that a later handshake
  // does not report them as its own.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason) return std::string("tls handshake: ") + reason;
    // Some codes carry no reason text; the generic form with the numeric code is used for those.
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return std::string("tls handshake: ") + buf;
  }
  // A system-call error with a return of 0 means the peer closed the connection in mid-handshake,
  // so errno has nothing useful to say.
  if (sslError == SSL_ERROR_SYSCALL && ret == 0) return "tls handshake: connection closed by peer";
  if (sslError == SSL_ERROR_ZERO_RETURN) return "tls handshake: connection closed by peer";
  if (savedErrno != 0) return std::string("tls handshake: ") + std::strerror(savedErrno);
  return fmt::format("tls handshake: failed ({})", sslError);
}

}  // namespace

json toJsonValue(const DiagnosticCheck& c) {
  return json{{"name", c.Name}, {"ok", c.OK}, {"level", c.Level}, {"message", c.Message}, {"advice", c.Advice}};
}

json toJsonValue(const LineProbe& p) {
  return json{{"ok", p.OK},   {"stage", p.Stage},       {"latency_ms", p.LatencyMs}, {"sni", p.SNI},
              {"server", p.Server}, {"protocol", p.Protocol}, {"reason", p.Reason},      {"detail", p.Detail}};
}

json toJsonValue(const DiagnosticResult& r) {
  json checks = json::array();
  for (const auto& c : r.Checks) checks.push_back(toJsonValue(c));
  return json{{"running", r.Running}, {"healthy", r.Healthy},           {"mode", r.Mode},
              {"summary", r.Summary}, {"checks", std::move(checks)},    {"probe", toJsonValue(r.Probe)},
              {"needs_restart", r.NeedsRestart}};
}

json toJsonValue(const LegacyStatus& s) { return json{{"running", s.Running}, {"message", s.Message}}; }

json toJsonValue(const EnvCheckResult& r) {
  // An empty list is sent as null, not as an empty array, so the receiver has to accept both
  // forms.
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? json(nullptr) : json(v); };
  return json{{"has_issues", r.HasIssues}, {"needs_restart", r.NeedsRestart}, {"warnings", list(r.Warnings)},
              {"info", list(r.Info)}};
}

Result<> tcpDialCheck(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  auto r = net::tcpConnect(host, port, timeout);
  if (!r) return std::unexpected(r.error());
  return {};
}

// A store without the enable switch is an error, not "disabled". A missing server is allowed and
// leaves the text empty, which diagnose then reports as not pointing to the local port.
Result<SystemProxyReading> readWinINETProxy(SystemProxy& proxy) {
  auto current = proxy.readCurrent();
  if (!current) return std::unexpected(current.error());
  if (!current->HadEnable) return fail("系统代理里没有启用开关");
  SystemProxyReading out;
  out.enabled = current->Enable != 0;
  if (current->HadServer) out.server = current->Server;
  return out;
}

// Case is ignored and a name that merely contains the wanted one counts, such as "VelmoraTun 2"
// for "VelmoraTun". The first match decides: if it is down the answer is false, even when a later
// row would match. An unreadable list also gives false.
bool tunInterfaceUp(platform::NetCounterSource& interfaces, std::string_view name) {
  auto list = interfaces.read();
  if (!list) return false;
  const std::string want = lower(name);
  for (const auto& row : *list) {
    const std::string have = lower(row.name);
    if (have == want || have.find(want) != std::string::npos) return row.up;
  }
  return false;
}

// Searches from the newest line back and returns the first that holds one of the words, ignoring
// case. Empty text means that no such line was found or that the log could not be read.
std::string recentSingboxError(const std::string& path) {
  // Only the window that is searched is read, however large the log has grown.
  auto tail = files::readTail(path, kLogWindow);
  if (!tail || tail->empty()) return {};
  static constexpr std::string_view kWords[] = {"panic", "fatal", "permission denied", "bind:", "address already in use",
                                                "failed"};
  std::vector<std::string_view> lines;
  std::string_view rest = *tail;
  // Splits on newlines without copying; the views point into tail, which must outlive them. For
  // "a\nb" the loop stores "a" and the line after it adds the unterminated "b".
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) lines.push_back(rest.substr(0, nl));
  lines.push_back(rest);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = text::trimSpace(*it);
    if (line.empty()) continue;
    const std::string l = lower(line);
    for (auto w : kWords) {
      if (l.find(w) == std::string::npos) continue;
      // Cut by bytes: a line of 300 becomes its first 220 followed by three dots.
      if (line.size() > kLogLineMax) return std::string(line.substr(0, kLogLineMax)) + "...";
      return std::string(line);
    }
  }
  return {};
}

// Reads the file the core was started with, so the probe tests the server really in use.
// Unreadable, oversized (above 8 MiB), too deeply nested and malformed files each come back as an
// error text.
Result<LineEndpoint> currentProxyEndpoint(const std::string& configPath) {
  auto text = files::readAll(configPath, 8u << 20);
  if (!text) return fail("读不到运行配置：" + text.error().text);
  if (!jsonNestingWithin(*text)) return fail(fmt::format("运行配置解析失败：嵌套超过 {} 层", kMaxJsonDepth));
  std::optional<json> doc;
  try {
    doc = json::parse(*text);
  } catch (const json::exception& e) {
    return fail(std::string("运行配置解析失败：") + e.what());
  }
  // Gives empty text when the holder is no object, the key is missing or the value is no string,
  // so the callers need no type tests of their own.
  auto str = [](const json& o, const char* key) -> std::string {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (doc->is_object()) {
    auto outs = doc->find("outbounds");
    if (outs != doc->end() && outs->is_array()) {
      for (const auto& ob : *outs) {
        // The tag identifies the user's line among the outbounds. One with a blank server is
        // passed over and the search goes on.
        if (str(ob, "tag") != "proxy") continue;
        std::string server = str(ob, "server");
        if (text::trimSpace(server).empty()) continue;
        LineEndpoint e;
        e.server = server;
        // A missing or non-integer port stays "0", so the endpoint is still returned and the later
        // dial reports the failure.
        e.port = "0";
        if (auto p = ob.find("server_port"); p != ob.end() && p->is_number_integer()) e.port = std::to_string(p->get<int64_t>());
        if (auto t = ob.find("tls"); t != ob.end()) e.sni = str(*t, "server_name");
        e.type = str(ob, "type");
        return e;
      }
    }
  }
  return fail("运行配置里没有代理出站");
}

// One deadline covers both the TCP connect and the handshake, so time spent on the first is taken
// from the second.
Result<> tlsHandshakeProbe(const std::string& host, const std::string& port, const std::string& sni,
                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto sock = net::tcpOpen(host, port, deadline);
  if (!sock) return std::unexpected(sock.error());
  // Frees the TLS objects on each early return. The destructor's body runs before the members are
  // destroyed, so the session is gone by the time its socket goes.
  struct Conn {
    platform::Socket socket;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Conn() {
      if (ssl) SSL_free(ssl);
      if (ctx) SSL_CTX_free(ctx);
    }
  } c{std::move(*sock)};
  // SSL_get_error also looks at this thread's error queue, so an entry left by earlier work could
  // make a mere wait look like a failure.
  ERR_clear_error();
  c.ctx = SSL_CTX_new(TLS_client_method());
  if (!c.ctx) return fail("tls handshake: no TLS context");
  SSL_CTX_set_min_proto_version(c.ctx, TLS1_2_VERSION);
  // The probe asks only whether a handshake completes: the camouflage names do not match
  // the server's certificate by design.
  SSL_CTX_set_verify(c.ctx, SSL_VERIFY_NONE, nullptr);
  c.ssl = SSL_new(c.ctx);
  // OpenSSL takes a Windows SOCKET through the same int.
  if (!c.ssl || SSL_set_fd(c.ssl, static_cast<int>(c.socket.native())) != 1) return fail("tls handshake: no TLS session");
  // The server name extension carries host names only, so it is left out for an IP address or an
  // empty name.
  if (!sni.empty() && !platform::isAddressLiteral(sni) && SSL_set_tlsext_host_name(c.ssl, sni.c_str()) != 1) {
    return fail("tls handshake: server name refused");
  }
  platform::QuietBrokenPipe quiet;
  for (;;) {
    // Cleared before each attempt so that a value left by an earlier call is not reported as this
    // handshake's error.
    errno = 0;
    int ret = SSL_connect(c.ssl);
    if (ret == 1) return {};
    // Saved at once, since the calls that follow may overwrite errno.
    int savedErrno = errno;
    int err = SSL_get_error(c.ssl, ret);
    // The two "want" results mean that the handshake needs the socket to become readable or
    // writable. Anything else is final.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return fail(tlsErrorText(err, ret, savedErrno));
    // Waits in the direction OpenSSL asked for; an error and a passed deadline are told apart
    // below.
    auto ready = platform::waitSocket(c.socket, err == SSL_ERROR_WANT_WRITE, deadline);
    if (!ready) return fail("tls handshake: " + ready.error().text);
    if (!*ready) return fail("tls handshake: timed out");
  }
}

// Six random bytes give twelve hex digits, so the name is always 16 characters long. The bytes
// 0x0a and 0xff, for example, contribute "0aff".
std::string randomSNI(platform::Random& random) {
  uint8_t bytes[6];
  random.fill(bytes);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out + ".com";
}

// Fetches through the local HTTP proxy and so tests the whole path, core and server included. A
// time of -1 marks each kind of failure, with the reason in the detail text.
TimedFetch httpProxyProbeTimed(const std::string& url, std::chrono::milliseconds timeout, const FetchSetup& setup) {
  auto parsed = net::parseUrl(url);
  if (!parsed) return {false, -1, parsed.error().text};
  if (parsed->scheme != "http" && parsed->scheme != "https") return {false, -1, "unsupported protocol scheme \"" + parsed->scheme + "\""};
  net::ClientOptions o;
  o.timeout = timeout;
  o.proxy = net::Proxy{net::Proxy::Kind::Http, setup.proxyHost, setup.proxyPort};
  o.redirects = net::RedirectMode::Follow;
  o.maxRedirects = 10;
  o.extraCAFile = setup.extraCAFile;
  net::HttpClient client(std::move(o));
  net::Request req;
  req.url = url;
  req.headers.push_back({"User-Agent", "VelmoraVPN/probe"});
  // Only the status matters; the body is left unread.
  req.maxBody = 0;
  // The client is new for each call, so the measured time includes setting up its connection and
  // following redirects, not just one round trip.
  const auto sent = Clock::now();
  auto r = client.send(req);
  if (!r) return {false, -1, r.error().text};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  // A 204 passes, while a 404 or 502 fails even though the proxy did deliver an answer.
  if (r->status < 200 || r->status > 399) return {false, -1, fmt::format("返回异常状态码 {}", r->status)};
  return {true, ms, fmt::format("状态码 {}", r->status)};
}

// Stage names the step that failed, or "ok", and diagnose chooses its interference row by that
// text, so the two must stay in step.
LineProbe probeLine(const ProbeSetup& setup) {
  LineProbe p;
  p.Stage = "tcp";
  if (!setup.running) {
    p.Reason = "未连接";
    p.Detail = "sing-box 未运行";
    return p;
  }
  auto ep = currentProxyEndpoint(setup.configPath);
  if (!ep) {
    p.Reason = "读不到当前线路配置";
    p.Detail = ep.error().text;
    return p;
  }
  p.SNI = ep->sni;
  p.Server = net::joinHostPort(ep->server, ep->port);
  p.Protocol = ep->type;
  // A hysteria2 line runs over UDP: a TCP dial or a TLS handshake over TCP tells nothing.
  if (p.Protocol != "hysteria2") {
    if (auto dial = tcpDialCheck(ep->server, ep->port, setup.dialTimeout); !dial) {
      p.Stage = "tcp";
      p.Reason = "服务器无法连接，建议更换线路";
      p.Detail = dial.error().text;
      return p;
    }
    // On failure the handshake is repeated with a random name against the same server. If that one
    // succeeds, only the name made the difference and the stage is "sni"; if both fail, the server
    // itself is at fault and the stage is "tls".
    auto first = tlsHandshakeProbe(ep->server, ep->port, ep->sni, setup.tlsTimeout);
    if (!first) {
      platform::Random& random = setup.random ? *setup.random : platform::systemRandom();
      auto control = tlsHandshakeProbe(ep->server, ep->port, randomSNI(random), setup.tlsTimeout);
      if (!control) {
        p.Stage = "tls";
        p.Reason = "服务器无法连接，建议更换线路";
        p.Detail = first.error().text + " / 对照组同样失败：" + control.error().text;
      } else {
        p.Stage = "sni";
        p.Reason = "网络被干扰，建议更换线路";
        p.Detail = fmt::format("伪装域名 {} 被干扰（该域名握手失败、随机域名握手成功）：{}", ep->sni, first.error().text);
      }
      return p;
    }
  }
  // For a hysteria2 line this is the only test, so a dead server shows up here as "proxy" and not
  // as "tcp".
  auto fetch = httpProxyProbeTimed(setup.checkURL, setup.fetchTimeout, setup.fetch);
  p.Detail = fetch.detail;
  if (fetch.ok) {
    p.OK = true;
    p.Stage = "ok";
    p.LatencyMs = fetch.ms;
    p.Reason = fmt::format("正常，{} ms", fetch.ms);
  } else {
    p.Stage = "proxy";
    p.Reason = "无法访问外网，建议更换线路";
  }
  return p;
}

std::string checkSiteName(const std::string& checkURL) {
  // A URL that cannot be parsed or has no host is shown as it stands, so the row still names
  // something.
  auto u = net::parseUrl(checkURL);
  return u && !u->host.empty() ? u->host : checkURL;
}

// Without a running core it returns early, and neither the proxy store nor the line is probed.
// Otherwise a failed check does not stop the later ones, so the user sees all the findings
// together.
DiagnosticResult diagnose(const DiagnosisInputs& in) {
  DiagnosticResult r;
  r.Running = in.running;
  r.Mode = in.proxyAllApps ? "代理所有应用 / TUN 模式" : "系统代理模式";
  if (!in.running) {
    r.Checks.push_back(problem(kCoreName, "error", "sing-box 未运行", "请重新连接线路"));
    // A whole-machine connect the core refused leaves its reason in the log; without it the user
    // only learns that nothing runs.
    if (in.proxyAllApps) {
      // Only a line that mentions TUN is shown here, so an unrelated older error is not offered as
      // the reason for the refused connect.
      if (std::string line = recentSingboxError(in.logPath); lower(line).find("tun") != std::string::npos) {
        const bool right = line.find("CAP_NET_ADMIN") != std::string::npos;
        r.Checks.push_back(problem("核心日志", "warning", line,
                                   right ? "核心缺少创建 TUN 网卡的权限,请在提示中点击[授予权限],或关闭[代理所有应用]后重新连接"
                                         : "当前核心无法创建 TUN 网卡,请关闭[代理所有应用]后重新连接"));
      }
    }
    r.Summary = "未连接";
    r.Healthy = false;
    return r;
  }
  auto& checks = r.Checks;
  checks.push_back(pass(kCoreName, "sing-box 正在运行"));

  const std::string local = net::joinHostPort(in.localHost, in.localPort);
  if (auto dial = tcpDialCheck(in.localHost, in.localPort, in.portTimeout); !dial) {
    checks.push_back(problem("本地代理端口", "error", local + " 不可用",
                             "可能被安全软件拦截,或核心启动异常。请点击一键修复,并放行 sing-box.exe"));
  } else {
    checks.push_back(pass("本地代理端口", local + " 可用"));
  }

  // A missing reader is treated like a store that cannot be read: it gives a warning, not an
  // error.
  Result<SystemProxyReading> proxy = in.readProxy ? in.readProxy() : Result<SystemProxyReading>(fail("no store"));
  if (!proxy) {
    checks.push_back(problem("系统代理", "warning", "无法读取 Windows 系统代理", "请点击一键修复重新写入系统代理"));
  } else if (!proxy->enabled || proxy->server.find(local) == std::string::npos) {
    checks.push_back(problem("系统代理", "warning", "系统代理未指向本地端口：" + proxy->server, "浏览器可能没有走代理。请点击一键修复"));
  } else {
    checks.push_back(pass("系统代理", "系统代理已指向 " + local));
  }

  if (in.proxyAllApps) {
    bool up = false;
    if (in.interfaces) {
      for (auto name : kTunNames) {
        if (tunInterfaceUp(*in.interfaces, name)) {
          up = true;
          break;
        }
      }
    }
    if (up) checks.push_back(pass("TUN 网卡", "VelmoraTun 已启用"));
    else
      checks.push_back(problem("TUN 网卡", "warning", "未检测到 VelmoraTun 网卡",
                               "代理所有应用可能未生效。请以管理员权限运行,或放行虚拟网卡/安全软件"));
  } else {
    checks.push_back(problem("应用覆盖范围", "info", "当前是系统代理模式,部分软件可能绕过代理",
                             "如果某些软件不能上网,请开启[代理所有应用]"));
  }

  LineProbe probe = in.probe ? in.probe() : LineProbe{};
  if (probe.OK) {
    checks.push_back(pass("代理联网检测", fmt::format("{} 可访问,往返 {} ms", in.checkSite, probe.LatencyMs)));
  } else {
    checks.push_back(problem("代理联网检测", "error", in.checkSite + " 无法访问:" + probe.Reason,
                             "见下方「网络干扰检测」一项判断具体原因"));
  }
  const std::string interference = "网络干扰检测";
  // Stage "proxy" is a pass here because the failure lies past the point where the server name is
  // tested; the row above already reports the failed access. A stage outside these five adds no
  // row.
  if (probe.Stage == "ok") checks.push_back(pass(interference, "未检测到干扰"));
  else if (probe.Stage == "sni")
    checks.push_back(problem(interference, "error", "网络被干扰", "请更换线路;换线路后仍有问题请联系客服"));
  else if (probe.Stage == "tcp")
    checks.push_back(problem(interference, "warning", "未测到(服务器连不上)", "请更换线路试试"));
  else if (probe.Stage == "tls")
    checks.push_back(problem(interference, "warning", "未测到(服务器无法连接)", "服务器可能已停机,请更换线路"));
  else if (probe.Stage == "proxy")
    checks.push_back(pass(interference, "未检测到干扰", "是服务器出站故障,请更换线路或联系客服"));

  if (std::string line = recentSingboxError(in.logPath); !line.empty()) {
    checks.push_back(problem("核心日志", "warning", line, "如果反复出现错误,请切换线路或联系客服"));
  } else {
    checks.push_back(pass("核心日志", "未发现近期严重错误"));
  }

  // Moved only now, because the rows above still read the probe.
  r.Probe = std::move(probe);
  // Only errors make the result unhealthy. One warning and no error gives Healthy true with the
  // summary that something can be improved, and "info" rows count toward neither.
  int errors = 0, warnings = 0;
  for (const auto& c : checks) {
    if (c.Level == "error") ++errors;
    if (c.Level == "warning") ++warnings;
  }
  r.Healthy = errors == 0;
  r.Summary = errors ? "已连接,但网络异常" : warnings ? "已连接,但存在可优化项" : "已连接,网络正常";
  return r;
}

LegacyStatus GetStatus(App& app) {
  // Status takes the connection lock, so this waits for a connect in progress. True means that a
  // core process is held, not that traffic gets through.
  bool running = app.Status().running;
  return LegacyStatus{running, running ? "已连接新服" : "未连接"};
}

LineProbe ProbeCurrentLine(App& app) {
  ProbeSetup s;
  // Read again here and not passed in, so a core that ended since CheckConnectivity looked is
  // reported as not connected.
  s.running = GetStatus(app).Running;
  s.configPath = app.legacy().paths().configPath();
  s.checkURL = app.settings().probeCheckURL;
  s.fetch.extraCAFile = app.settings().extraCAFile;
  return probeLine(s);
}

DiagnosticResult CheckConnectivity(App& app) {
  DiagnosisInputs in;
  in.running = GetStatus(app).Running;
  in.proxyAllApps = app.legacy().LoadState().ProxyAllApps;
  // The callbacks hold app by reference. That is sound because diagnose runs them before this
  // function returns and keeps none of them.
  in.readProxy = [&app] { return readWinINETProxy(app.systemProxy()); };
  in.interfaces = &app.interfaces();
  in.probe = [&app] { return ProbeCurrentLine(app); };
  in.logPath = app.legacy().paths().logPath();
  in.checkSite = checkSiteName(app.settings().probeCheckURL);
  return diagnose(in);
}

DiagnosticResult RepairNetwork() { return DiagnosticResult{}; }
EnvCheckResult DeepRepairNetwork() { return EnvCheckResult{}; }
EnvCheckResult CheckEnvironment() { return EnvCheckResult{}; }

// The flag is ignored: the width becomes 896 either way. A positive height is kept, so 700 stays
// 700, while 0 or less becomes 820. Without a shell context nothing happens.
void SetSideExpanded(LegacyApp& legacy, bool) {
  platform::ShellContext* ctx = legacy.context();
  if (!ctx) return;
  auto [width, height] = ctx->size();
  (void)width;
  ctx->setSize(896, height > 0 ? height : 820);
}

}  // namespace vlm
