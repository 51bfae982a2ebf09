// The sandbox provider's server: one HTTPS listener for every name, each request routed to the
// part that answers it (see provider_impl.hpp), and the settings that point a client here.
#include "sandbox/provider_impl.hpp"
#include "util/text.hpp"

namespace vlm::sandbox {

void Provider::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
  const std::string host = hostOf(req);
  const std::string& path = req.path;
  // Comes before applyFault, so a fault set for host "*" cannot block the admin request that would
  // clear it.
  if (host == "admin.velmora.test") return admin(path, req, res);
  // Counts the request even when no fault matches. A fault that is only a delay returns false, and
  // the request then gets its normal answer, late.
  if (applyFault(req, res)) return;
  // The 204 is given on every name. Other paths on the check host fall through to the routes
  // below.
  if (host == "check.velmora.test" || path == "/generate_204") {
    if (path == "/generate_204") {
      res.status = 204;
      return;
    }
  }
  if (account.open(host, path, req, res)) return;
  if (host == "code.velmora.test" || host == "bucket.velmora.test" || host == "objects.velmora.test" ||
      path == "/api/client/check-update" || path.starts_with("/apps/")) {
    // Returns false for what it does not serve, for example a package path while no version is on
    // offer; the request then goes on down the list.
    if (updateRoute(host, path, res)) return;
  }
  if (host == "lists.velmora.test") {
    if (path == "/roots/url.txt" || path == "/bucket/url.txt") return res.set_content("api2.velmora.test|api3.velmora.test", "text/plain");
    if (path == "/roots/domains.txt" || path == "/bucket/domains.txt") {
      return res.set_content("https://api.velmora.test|https://api2.velmora.test", "text/plain");
    }
    // Ends the lists host here, so its unknown paths never reach the site routes.
    return sendJson(res, 404, {{"error", "not found"}});
  }
  if (path == "/down/deps/velmora-new-core-linux-amd64") return coreFile(res);
  if (path == "/new-service/health") return sendJson(res, 200, {{"ok", true}, {"environment", "isolated-test"}});
  // 17 is the length of "/new-service/api/", so "/new-service/api/quote" reaches service() as
  // "quote".
  if (path.starts_with("/new-service/api/")) return service(path.substr(17), req, res);
  if (path.starts_with("/api/") || path == "/health") return site(path == "/health" ? "/api/health" : path, req, res);
  if (path == "/") return res.set_content("<!doctype html><title>Velmora sandbox</title><p>Velmora 沙盒账户站点</p>", "text/html; charset=utf-8");
  res.status = 404;
  res.set_content("<!doctype html><title>404</title>", "text/html");
}

// Both registered methods match every path and go through dispatch(), which makes all routing
// decisions in one place, first match first.
Provider::Provider(ProviderOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->dispatch(req, res); };
  impl_->http.Get(".*", handler);
  impl_->http.Post(".*", handler);
  // A hanging fault sleeps inside its worker thread; with 32 of them, other requests are still
  // answered meanwhile. The server takes ownership of the pool.
  impl_->http.new_task_queue = [] { return new httplib::ThreadPool(32); };
}

Provider::~Provider() { stop(); }

// Binds first and listens afterwards on a thread of its own, so the port is known and a bind error
// can be returned before the thread exists. It then polls every 5 ms and returns once the server
// is running, so a caller may connect right away.
Result<int> Provider::start() {
  auto& i = *impl_;
  if (i.o.port == 0) {
    i.port = i.http.bind_to_any_port(i.o.listenHost);
    if (i.port <= 0) return fail("cannot listen on " + i.o.listenHost);
  } else {
    if (!i.http.bind_to_port(i.o.listenHost, i.o.port)) return fail(fmt::format("cannot listen on {}:{}", i.o.listenHost, i.o.port));
    i.port = i.o.port;
  }
  i.thread = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!i.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return i.port;
}

// Ends the blocking listen call, then waits for its thread. The joinable check makes it harmless
// before start() and on a second call, which happens when the destructor follows an explicit
// stop().
void Provider::stop() {
  if (impl_->thread.joinable()) {
    impl_->http.stop();
    impl_->thread.join();
  }
}

int Provider::port() const { return impl_->port; }

// Needs a successful start() first, because the real port goes into connect_to and the check
// addresses.
std::string Provider::clientSettings() const {
  const auto& i = *impl_;
  json connectTo = json::object();
  for (const char* name : kNames) connectTo[fmt::format("{}.velmora.test:443", name)] = fmt::format("{}:{}", i.o.listenHost, i.port);
  ordered_json s = ordered_json::object();
  s["service_root"] = "https://api.velmora.test";
  s["fallback_roots"] = {"https://api2.velmora.test", "https://api3.velmora.test"};
  s["root_list_urls"] = {"https://lists.velmora.test/roots/url.txt", "https://lists.velmora.test/bucket/url.txt"};
  s["domain_list_urls"] = {"https://lists.velmora.test/roots/domains.txt", "https://lists.velmora.test/bucket/domains.txt"};
  s["device_id"] = i.o.deviceID;
  s["login_secret"] = i.o.loginSecret;
  s["extra_ca_file"] = i.o.pki.caCert;
  s["connect_to"] = connectTo;
  s["update_code_host"] = "code.velmora.test";
  s["update_repository"] = "velmora/client";
  s["update_bucket_host"] = "bucket.velmora.test";
  s["update_attachment_host"] = "objects.velmora.test";
  if (!i.o.signedUpdate.empty()) {
    auto pin = files::readAll(i.o.signedUpdate + "/signer_sha256", 256);
    // The file's surrounding white space, such as a final newline, must not become part of the
    // fingerprint.
    s["update_signer_sha256"] = pin ? std::string(text::trimSpace(*pin)) : std::string();
    s["update_keyring"] = i.o.signedUpdate + "/keyring.gpg";
  }
  // Check pages answer here; through the line the name resolves to this machine only.
  s["tunnel_check_url"] = fmt::format("https://check.velmora.test:{}/generate_204", i.port);
  // The query is not part of req.path, so this gets the same 204 as the tunnel check while
  // remaining a distinct address.
  s["probe_check_url"] = fmt::format("https://check.velmora.test:{}/generate_204?probe", i.port);
  // Tests and the demo never touch the desktop's own proxy settings.
  s["system_proxy"] = "file";
  return s.dump(2);
}

}  // namespace vlm::sandbox
