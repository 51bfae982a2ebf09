#include "app/app.hpp"

#include <curl/curl.h>

#include "util/files.hpp"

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
    : legacy_(std::make_unique<LegacyApp>(env.paths, std::move(env.exitProcess))),
      data_(env.paths.dataDir),
      tracer_(env.paths.dataDir, std::move(env.session), env.clock ? *env.clock : platform::systemClock()) {}

App::~App() = default;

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
}

void App::shutdown(platform::ShellContext&) {
  trace("app.shutdown");
  (void)Disconnect();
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

Result<> App::stopLocked() {
  lease_ = 0;
  token_.clear();
  return {};
}

Result<> App::Disconnect() {
  trace("connect.disconnect", json{{"reason", "user_or_shutdown"}});
  epoch_.fetch_add(1);
  std::lock_guard lock(mu_);
  return stopLocked();
}

ConnectionStatus App::Status() {
  std::lock_guard lock(mu_);
  return ConnectionStatus{false, lease_, nodeName_};
}

}  // namespace vlm
