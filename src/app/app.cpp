#include "app/app.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/gateway.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace vlm {
namespace {

// True when `text` is an https URL whose path begins with the subscription prefix.
bool isServiceSubscriptionURL(const std::string& text) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* path = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK) {
      ok = std::string_view(scheme) == "https" && std::string_view(path).starts_with("/new-service/sub/");
    }
    curl_free(scheme);
    curl_free(path);
  }
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

json toJsonValue(const ConnectionStatus& s) { return json{{"running", s.running}, {"lease", s.lease}, {"node", s.node}}; }

App::App(AppEnv env)
    : legacy_(std::make_unique<LegacyApp>(env.paths, std::move(env.exitProcess), env.settings)),
      data_(env.paths.dataDir),
      session_(env.session),
      settings_(env.settings),
      root_(env.settings.serviceRoot),
      tracer_(env.paths.dataDir, std::move(env.session), env.clock ? *env.clock : platform::systemClock()),
      clock_(env.clock ? *env.clock : platform::systemClock()),
      launcher_(env.launcher ? *env.launcher : platform::systemLauncher()),
      proxy_(env.openProxyStore ? env.openProxyStore : SystemProxy::OpenStore(openProxyStore),
             chooseProxyStore(settings_.systemProxy, settings_.systemProxyFile.empty()
                                                         ? files::join({env.paths.dataDir, "internet-settings.json"})
                                                         : settings_.systemProxyFile),
             env.interfaces ? *env.interfaces : platform::systemNetCounters()),
      watchInterval_(env.watchInterval) {
  interfaces_ = env.interfaces ? env.interfaces : &platform::systemNetCounters();
  // Service requests always go straight to the service, never through the local core, even
  // while the system proxy points at it.
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(15);
  o.redirects = net::RedirectMode::Refuse;
  o.refuseText = "新服接口不接受跳转";
  o.extraCAFile = settings_.extraCAFile;
  o.connectTo = settings_.connectTo;
  client_ = std::make_unique<net::HttpClient>(std::move(o));
  if (auto saved = files::readAll(files::join({data_, "pro-api-root.txt"}), 1 << 16)) {
    if (std::string root = validAPIRoot(*saved); !root.empty()) root_.set(root);
  }
}

App::~App() {
  {
    std::lock_guard lock(watchMu_);
    watchStop_ = true;
  }
  watchCv_.notify_all();
  if (watchThread_.joinable()) watchThread_.join();
  {
    std::lock_guard lock(mu_);
    if (cmd_) (void)cmd_->kill();
  }
  // Each watcher ends once its core has; the last one was just killed.
  std::vector<ExitWatcher> watchers;
  {
    std::lock_guard lock(exitWatchersMu_);
    watchers.swap(exitWatchers_);
  }
  for (auto& w : watchers) w.thread.join();
}

std::unique_ptr<App> App::NewApp(AppEnv env) {
  std::unique_ptr<App> app(new App(std::move(env)));
  app->legacy_->setOwner(app.get());
  return app;
}

void App::startup(platform::ShellContext& ctx) {
  ctx_.store(&ctx);
  trace("app.start", json{{"stage", "startup"}});
  legacy_->setContext(&ctx);
  (void)files::makeDirs(data_, 0700);
  // A kill during a save leaves its temporary beside the file; nobody else writes here now.
  (void)files::removeStaleTemporaries(data_);
  // A download the process did not live to finish left its ".part" file behind.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(files::fsPath(legacy_->paths().updatesDir()), ec)) {
    if (e.path().extension() == ".part" && e.is_regular_file(ec)) std::filesystem::remove(e.path(), ec);
  }
  // Puts back the user's proxy after a crash or a forced end while connected, and lifts the
  // block a TUN core left when the client was gone too.
  (void)proxy_.restoreProxy(data_);
  releaseTunBlock();
  watchThread_ = std::thread([this] { watch(); });
}

void App::shutdown(platform::ShellContext&) {
  shuttingDown_ = true;
  trace("app.shutdown");
  (void)Disconnect();
  {
    std::lock_guard lock(watchMu_);
    watchStop_ = true;
  }
  watchCv_.notify_all();
}

std::vector<RouteLogViewItem> App::RouteLogs() {
  auto rows = readRouteLogFile(*legacy_, legacy_->paths().logPath());
  int64_t previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(routeCount_, static_cast<int64_t>(rows.size()));
  }
  if (previous != static_cast<int64_t>(rows.size())) trace("routes.count", json{{"count", rows.size()}});
  return rows;
}

void App::Trace(const std::string& event, const std::string& detailText) { tracer_.Trace(event, detailText); }

void App::trace(std::string_view event, const std::optional<json>& detail) const { tracer_.trace(event, detail); }

Result<> App::Copy(const std::string& text) {
  if (!isServiceSubscriptionURL(text)) return fail("不是新服订阅");
  platform::ShellContext* ctx = ctx_.load();
  if (!ctx) return fail("窗口尚未就绪");
  return ctx->setClipboardText(text);
}

void App::SetPageLayout(const std::string&) {
  if (platform::ShellContext* ctx = ctx_.load()) ctx->setSize(896, 590);
}

Result<net::Response> App::newServiceHTTP(const std::string& path, const std::string& method, const std::string& body,
                                          const std::string& token) {
  Failover failover{root_, settings_, data_, tracer_, [&](const std::string& root) {
                      return gateway::sendToRoot(*client_, root, method, path, body, token);
                    }};
  return failover.send();
}

Result<std::string> App::Request(const std::string& path, const std::string& method, const std::string& body,
                                 const std::string& token) {
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  auto finish = [&](Result<std::string> r) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    trace("api.request", json{{"path", path}, {"duration_ms", ms}, {"status", status}, {"result", r ? "ok" : "failed"}});
    return r;
  };
  if (!gateway::allowed(path, method)) return finish(fail("仅允许新服接口"));
  auto r = newServiceHTTP(path, method, body, token);
  if (!r) return finish(fail("无法连接新服，请检查网络后重试"));
  status = r->status;
  // The service session ended (a 401 means it already had): the account-site session that
  // came with it ends too, or the next account would read this one's billing and chat.
  if (path == "logout" && (status == 401 || (status >= 200 && status <= 299))) legacy_->EndWebSession();
  if (status >= 200 && status <= 299) {
    if (!parseJson(r->body)) return finish(fail("服务器返回无效数据"));
    return finish(gateway::responseWithRoot(r->body, root_.get()));
  }
  return finish(fail(gateway::errorText(status, r->body)));
}

Result<> App::SetAPIRoot(const std::string& text) {
  std::string root = validAPIRoot(text);
  if (root.empty()) return fail("请输入不含路径、端口及凭据的HTTPS根域名");
  if (Status().running) return fail("请先断开连接");
  auto client = newDiscoveryClient(std::chrono::seconds(8), settings_);
  // The health answer is a small object; a megabyte is far beyond any real one.
  auto r = client->send({.url = root + "/new-service/health", .maxBody = 1 << 20});
  if (!r) return fail("根域名健康检查失败");
  auto doc = r->truncated ? std::nullopt : parseJson(r->body);
  if (r->status != 200 || !doc || !doc->is_object() || !doc->contains("ok") || (*doc)["ok"] != true) {
    return fail("该域名未提供有效的新服服务");
  }
  (void)files::makeDirs(data_, 0700);
  if (auto w = files::writeAtomic(files::join({data_, "pro-api-root.txt"}), root, 0600); !w) return w;
  root_.set(root);
  return {};
}

Result<json> App::Login(const std::string& account, const std::string& password) {
  ordered_json body = ordered_json::object();
  body["email"] = account;
  body["password"] = password;
  auto answer = Request("login", "POST", dumpIndented(body, -1), "");
  if (!answer) return std::unexpected(answer.error());
  auto doc = parseJson(*answer);
  if (!doc) return fail("登录应答不是有效的 JSON");
  if (!doc->is_object()) return fail(fmt::format("登录应答不是 JSON 对象（{}）", doc->type_name()));
  if (auto t = doc->find("token"); t != doc->end() && t->is_string() && !t->get<std::string>().empty()) {
    auto e = doc->find("email");
    std::string who = text::asciiLower(text::trimSpace(e != doc->end() && e->is_string() ? e->get<std::string>() : account));
    std::lock_guard lock(mu_);
    // A running connection leased under this account's expired token renews with the new one.
    if (cmd_ && !token_.empty()) {
      auto was = tokenAccounts_.find(token_);
      if (was != tokenAccounts_.end() && was->second == who) token_ = t->get<std::string>();
    }
    if (tokenAccounts_.size() >= 64) tokenAccounts_.clear();
    tokenAccounts_[t->get<std::string>()] = who;
  }
  WebLoginResult web = legacy_->WebLogin(root_.get(), account, password);
  trace("login.finish", json{{"legacy_success", web.success}});
  (*doc)["legacy_success"] = web.success;
  (*doc)["legacy_message"] = web.message;
  return *doc;
}

}  // namespace vlm
