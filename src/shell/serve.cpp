#include "shell/serve.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include <httplib.h>

#include "platform/random.hpp"
#include "util/text.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"

namespace vlm::serve {
namespace {

constexpr char kTokenHeader[] = "X-Velmora-Token";
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
// Enough workers that long calls (a connect waits many seconds), event streams and the
// browser's kept-alive connections never starve one another.
constexpr size_t kWorkers = 64;

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json; charset=utf-8");
}

// Keeps only a plain file name: no folders, no hidden or empty names.
std::string safeFileName(const std::string& proposed) {
  std::string name = proposed;
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.empty()) name = "download";
  return name;
}

struct EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> items;
};

}  // namespace

class ServeShell final : public platform::ShellContext {
 public:
  explicit ServeShell(Server::Impl& impl) : impl_(impl) {}
  void minimise() override {}
  bool isMinimised() override;
  std::pair<int, int> size() override { return {896, 590}; }
  void setSize(int, int) override {}
  void quit() override;
  Result<> setClipboardText(const std::string& text) override;
  Result<std::string> saveFileDialog(const platform::SaveDialogOptions& options) override;
  void emit(const std::string& name, const json& data) override;

 private:
  Server::Impl& impl_;
};

struct Server::Impl {
  Options options;
  httplib::Server http;
  std::thread listener;
  int port = 0;
  ServeShell shell{*this};
  std::atomic<bool> pageVisible{false};
  std::atomic<bool> stopping{false};

  std::mutex quitMu;
  std::condition_variable quitCv;
  bool quitAsked = false;
  bool forced = false;

  explicit Impl(Options o) : options(std::move(o)) {}

  bool hostAllowed(const httplib::Request& req) const {
    std::string host = text::asciiLower(req.get_header_value("Host"));
    std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  bool originAllowed(const httplib::Request& req) const {
    if (req.has_header("Origin")) {
      std::string origin = text::asciiLower(req.get_header_value("Origin"));
      std::string p = std::to_string(port);
      if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
    }
    if (req.has_header("Sec-Fetch-Site")) {
      std::string site = text::asciiLower(req.get_header_value("Sec-Fetch-Site"));
      if (site == "cross-site" || site == "same-site") return false;
    }
    return true;
  }

  bool tokenOk(const httplib::Request& req) const {
    return req.has_header(kTokenHeader) && sameText(req.get_header_value(kTokenHeader), options.token);
  }

  void askQuit(bool force) {
    {
      std::lock_guard lock(quitMu);
      quitAsked = true;
      forced = forced || force;
    }
    quitCv.notify_all();
  }

  void routes() {
    http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    http.set_payload_max_length(bridge::kMaxRequestBytes);
    http.set_keep_alive_timeout(5);
    http.set_read_timeout(30, 0);
    http.set_write_timeout(30, 0);

    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Referrer-Policy", "no-referrer");
      if (!hostAllowed(req) || !originAllowed(req) || req.method == "OPTIONS") {
        sendJson(res, 403, bridge::replyJson(fail("禁止访问")));
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.path.starts_with("/bridge/") && !tokenOk(req)) {
        sendJson(res, 403, bridge::replyJson(fail("页面令牌无效")));
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    auto page = [this](const httplib::Request& req, httplib::Response& res) {
      auto a = options.asset ? options.asset(req.path) : std::nullopt;
      if (!a) {
        res.status = 404;
        res.set_content("not found", "text/plain; charset=utf-8");
        return;
      }
      if (req.path == "/" || req.path == "/index.html") {
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
                       "connect-src 'self'; frame-ancestors 'none'");
      }
      res.set_content(std::string(a->body), std::string(a->mimeType));
    };
    http.Get("/", page);
    http.Get("/index.html", page);
    http.Get(R"(/assets/[^?#]+)", page);

    http.Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) {
      sendJson(res, 200, bridge::handleCall(*options.registry, req.body));
    });

    http.Post("/bridge/visibility", [this](const httplib::Request& req, httplib::Response& res) {
      auto doc = parseJson(req.body);
      if (!doc || !doc->is_object() || !doc->contains("visible") || !(*doc)["visible"].is_boolean()) {
        sendJson(res, 400, bridge::replyJson(fail("visible 应为布尔值")));
        return;
      }
      pageVisible = (*doc)["visible"].get<bool>();
      sendJson(res, 200, bridge::replyJson(json(nullptr)));
    });

    http.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) {
      auto q = std::make_shared<EventQueue>();
      int id = options.events->subscribe([q](const std::string& name, const json& data) {
        json ev{{"name", name}, {"data", data}};
        std::string text = "data: " + ev.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
        {
          std::lock_guard lock(q->mu);
          q->items.push_back(std::move(text));
        }
        q->cv.notify_all();
      });
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, q, first = true](size_t, httplib::DataSink& sink) mutable {
            if (first) {
              first = false;
              static constexpr char kHello[] = ": ok\n\n";
              return sink.write(kHello, sizeof kHello - 1);
            }
            std::string out;
            auto deadline = std::chrono::steady_clock::now() + kKeepAliveEvery;
            {
              std::unique_lock lock(q->mu);
              while (q->items.empty() && !stopping && std::chrono::steady_clock::now() < deadline) {
                q->cv.wait_for(lock, std::chrono::milliseconds(250));
              }
              while (!q->items.empty()) {
                out += q->items.front();
                q->items.pop_front();
              }
            }
            if (stopping) {
              sink.done();
              return true;
            }
            if (out.empty()) out = ": keep-alive\n\n";
            return sink.write(out.data(), out.size());
          },
          [this, id](bool) { options.events->unsubscribe(id); });
    });

    http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      std::string text = res.status == 413 ? "请求过大" : res.status == 404 ? "未找到" : "请求无效";
      if (req.path.starts_with("/bridge/") || res.status == 413) {
        sendJson(res, res.status, bridge::replyJson(fail(text)));
      } else {
        res.set_content(text, "text/plain; charset=utf-8");
      }
      return httplib::Server::HandlerResponse::Handled;
    }));
  }
};

bool ServeShell::isMinimised() { return !impl_.pageVisible.load(); }
void ServeShell::quit() { impl_.askQuit(false); }

Result<> ServeShell::setClipboardText(const std::string& text) {
  // No clipboard of our own here: the page in the browser writes it.
  impl_.options.events->emit("shell:clipboard", json{{"text", text}});
  return {};
}

Result<std::string> ServeShell::saveFileDialog(const platform::SaveDialogOptions& options) {
  if (!impl_.options.downloadDir) return fail("无法确定下载文件夹");
  auto dir = impl_.options.downloadDir();
  if (!dir) return std::unexpected(dir.error());
  if (auto r = files::makeDirs(*dir, 0755); !r) return std::unexpected(r.error());
  std::string name = safeFileName(options.defaultFilename);
  std::string stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // Never answer a path that already holds a file: a browser download never overwrites either.
  for (int i = 0; i < 1000; ++i) {
    std::string candidate = files::join({*dir, i == 0 ? name : stem + " (" + std::to_string(i) + ")" + ext});
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
  return fail("下载文件夹中同名文件过多");
}

void ServeShell::emit(const std::string& name, const json& data) { impl_.options.events->emit(name, data); }

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) { impl_->routes(); }

Server::~Server() {
  impl_->stopping = true;
  impl_->http.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

Result<int> Server::start() {
  int port = impl_->options.port;
  if (port == 0) {
    port = impl_->http.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("无法在 127.0.0.1 上监听");
  } else if (!impl_->http.bind_to_port("127.0.0.1", port)) {
    return fail("无法在 127.0.0.1:" + std::to_string(port) + " 上监听，端口可能已被占用");
  }
  impl_->port = port;
  impl_->listener = std::thread([this] { impl_->http.listen_after_bind(); });
  return port;
}

std::string Server::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->options.token;
}

void Server::run() {
  auto& hooks = impl_->options.hooks;
  if (hooks.startup) hooks.startup(impl_->shell);
  impl_->options.registry->open();
  for (;;) {
    bool force;
    {
      std::unique_lock lock(impl_->quitMu);
      impl_->quitCv.wait(lock, [this] { return impl_->quitAsked; });
      impl_->quitAsked = false;
      force = impl_->forced;
    }
    if (force || !hooks.beforeClose || !hooks.beforeClose(impl_->shell)) break;
  }
  if (hooks.shutdown) hooks.shutdown(impl_->shell);
  impl_->stopping = true;
  impl_->http.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

void Server::requestShutdown() { impl_->askQuit(true); }

platform::ShellContext& Server::context() { return impl_->shell; }

std::string newToken() {
  std::array<uint8_t, 16> bytes{};
  platform::systemRandom().fill(bytes);
  return toHex(bytes);
}

}  // namespace vlm::serve
