#include "shell/serve.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <asio.hpp>

#include "platform/random.hpp"
#include "platform/socket.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

namespace vlm::serve {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kTokenHeader[] = "x-velmora-token";
constexpr auto kKeepAliveEvery = 15s;
// A whole request head must arrive within this, counted from when the connection starts
// waiting for it: a client that trickles a head byte by byte holds nothing but its socket,
// and not for long. It is also how long an idle kept-alive connection stays open.
constexpr auto kHeadLimit = 5s;
constexpr auto kBodyLimit = 20s;
constexpr auto kWriteLimit = 30s;
// Calls still running at stop are waited for this long (the registry must outlive them).
constexpr auto kDrainLimit = 20s;
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxHeaderLines = 100;
// Open connections at once; past this a new one is closed at once. Far below the usual
// descriptor limit, so the client itself (service calls, the core) never runs short.
constexpr size_t kMaxConnections = 512;
// Events a page does not read are not kept without bound: past this the stream is ended
// and the page reconnects.
constexpr size_t kMaxEventBacklog = 4u << 20;

const auto redirect = [](asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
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

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

struct Request {
  std::string method, target, path;
  bool http11 = true;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
  size_t count(std::string_view name) const {
    size_t n = 0;
    for (const auto& h : headers) n += h.first == name;
    return n;
  }
  bool keepAlive() const {
    auto* c = header("connection");
    std::string v = c ? text::asciiLower(*c) : "";
    return http11 ? v.find("close") == std::string::npos : v.find("keep-alive") != std::string::npos;
  }
};

struct Response {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string_view staticBody;  // an embedded asset, sent without a copy
  bool close = false;
};

Response jsonResponse(int status, const json& body) {
  Response r;
  r.status = status;
  r.contentType = "application/json; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

Response textResponse(int status, std::string text) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::move(text);
  return r;
}

// An error answer: JSON for the bridge's paths (the page reads it), plain text elsewhere.
Response errorResponse(int status, const std::string& path, const std::string& text) {
  Response r = path.starts_with("/bridge/") || status == 413 ? jsonResponse(status, bridge::replyJson(fail(text)))
                                                             : textResponse(status, text);
  return r;
}

// The declared body length: 0 without one; nullopt when it cannot be trusted (a chunked
// body, which the page never sends, two lengths, or one that is not a plain number).
std::optional<size_t> bodyLength(const Request& req) {
  if (req.header("transfer-encoding") || req.count("content-length") > 1) return std::nullopt;
  const std::string* cl = req.header("content-length");
  if (!cl) return size_t{0};
  size_t length = 0;
  const char* end = cl->data() + cl->size();
  auto parsed = std::from_chars(cl->data(), end, length);
  if (cl->empty() || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return length;
}

std::string chunk(std::string_view data) {
  char size[20];
  auto written = std::to_chars(size, size + sizeof size, data.size(), 16);
  std::string out(size, written.ptr);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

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
  // The browser page stands for the window: it shows these as it can (a browser
  // notification, a flashing title).
  void requestAttention(bool on) override;
  void showNotification(const std::string& title, const std::string& body) override;
  void setPageVisible(bool visible) override;

 private:
  Server::Impl& impl_;
};

namespace {

class Session;

// The way back onto the server's loop from call tasks and event sources on other threads.
// Cleared when the loop has ended, so a late call finds nothing to post to.
struct Mailbox {
  std::mutex mu;
  asio::io_context* io = nullptr;
  void post(std::function<void()> f) {
    std::lock_guard lock(mu);
    if (io) asio::post(*io, std::move(f));
  }
};

}  // namespace

struct Server::Impl {
  Options options;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::thread loop;
  int port = 0;
  ServeShell shell{*this};
  std::atomic<bool> pageVisible{false};
  std::atomic<bool> stopping{false};
  bool stopped = false;
  bool callsFinished = true;
  // Bridge calls run on tasks of their own: none at rest, as many as the page has open.
  bridge::TaskRunner calls;
  // Open connections; touched on the loop only.
  std::set<std::shared_ptr<Session>> sessions;
  std::atomic<size_t> sessionCount{0};

  std::mutex quitMu;
  std::condition_variable quitCv;
  bool quitAsked = false;
  bool forced = false;

  explicit Impl(Options o) : options(std::move(o)) {}

  bool hostAllowed(std::string_view value) const {
    std::string host = text::asciiLower(value);
    std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  bool originAllowed(const Request& req) const {
    if (req.count("origin") > 1 || req.count("sec-fetch-site") > 1) return false;
    if (auto* o = req.header("origin")) {
      std::string origin = text::asciiLower(*o);
      std::string p = std::to_string(port);
      if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
    }
    if (auto* s = req.header("sec-fetch-site")) {
      std::string site = text::asciiLower(*s);
      if (site == "cross-site" || site == "same-site") return false;
    }
    return true;
  }

  bool tokenOk(const Request& req) const {
    auto* t = req.header(kTokenHeader);
    return t && req.count(kTokenHeader) == 1 && sameText(*t, options.token);
  }

  void askQuit(bool force) {
    {
      std::lock_guard lock(quitMu);
      quitAsked = true;
      forced = forced || force;
    }
    quitCv.notify_all();
  }

  awaitable<void> acceptLoop();
  void stop();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& impl, tcp::socket socket)
      : impl_(impl), socket_(std::move(socket)), deadline_(impl.io), signal_(impl.io) {}

  awaitable<void> run();

  void close() {
    closed_ = true;
    asio::error_code ec;
    socket_.close(ec);
    deadline_.cancel();
    signal_.cancel();
  }

 private:
  enum class Head { Ok, Closed, Refused, Bad, TooLarge };

  awaitable<Head> readHead(Request& req);
  awaitable<bool> readMore();
  awaitable<bool> writeAll(std::string head, std::string_view body = {});
  awaitable<void> send(const Response& r, bool keepAlive);
  awaitable<void> lingerAndClose();
  awaitable<void> watchdog();
  awaitable<void> watchPeer();
  awaitable<std::optional<Response>> serve(Request& req);
  awaitable<json> call(std::string body);
  awaitable<void> streamEvents();
  Response page(const std::string& path);

  void pushEvent(std::string text) {
    if (closed_) return;
    backlog_ += text.size();
    events_.push_back(std::move(text));
    if (backlog_ > kMaxEventBacklog) {
      close();
      return;
    }
    signal_.cancel();
  }

  Server::Impl& impl_;
  tcp::socket socket_;
  // Closes the socket when it expires: the limit of whatever the session waits for now.
  asio::steady_timer deadline_;
  // Wakes the session when a call's answer or an event arrived.
  asio::steady_timer signal_;
  std::string buf_;
  bool closed_ = false;
  std::optional<json> answer_;
  std::deque<std::string> events_;
  size_t backlog_ = 0;
};

awaitable<void> Session::watchdog() {
  auto self = shared_from_this();
  while (!closed_) {
    asio::error_code ec;
    co_await deadline_.async_wait(redirect(ec));
    if (!closed_ && deadline_.expiry() <= Clock::now()) close();
  }
}

awaitable<bool> Session::readMore() {
  std::array<char, 8192> tmp;
  asio::error_code ec;
  size_t n = co_await socket_.async_read_some(asio::buffer(tmp), redirect(ec));
  if (ec || closed_) co_return false;
  buf_.append(tmp.data(), n);
  co_return true;
}

// Reads one request head, checking lines as they complete: a foreign Host is refused the
// moment its line is in, before the rest of the head is waited for.
awaitable<Session::Head> Session::readHead(Request& req) {
  size_t scanned = 0;
  bool haveRequestLine = false, sawHost = false;
  for (;;) {
    for (size_t eol; (eol = buf_.find("\r\n", scanned)) != std::string::npos;) {
      std::string_view line(buf_.data() + scanned, eol - scanned);
      scanned = eol + 2;
      if (!haveRequestLine) {
        if (line.empty()) continue;  // stray line ends before a request are allowed
        auto sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp1 == sp2) co_return Head::Bad;
        req.method = std::string(line.substr(0, sp1));
        req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        std::string_view version = line.substr(sp2 + 1);
        if (version != "HTTP/1.1" && version != "HTTP/1.0") co_return Head::Bad;
        req.http11 = version == "HTTP/1.1";
        if (req.target.empty() || req.target.front() != '/') co_return Head::Bad;
        for (unsigned char c : req.target) {
          if (c <= 0x20 || c == 0x7f) co_return Head::Bad;
        }
        req.path = req.target.substr(0, req.target.find_first_of("?#"));
        haveRequestLine = true;
        continue;
      }
      if (line.empty()) {
        buf_.erase(0, scanned);
        co_return sawHost ? Head::Ok : Head::Refused;
      }
      if (line.front() == ' ' || line.front() == '\t') co_return Head::Bad;  // folded lines
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) co_return Head::Bad;
      std::string name = text::asciiLower(line.substr(0, colon));
      if (name.find_first_of(" \t") != std::string::npos) co_return Head::Bad;
      std::string_view value = trim(line.substr(colon + 1));
      for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) co_return Head::Bad;
      }
      if (req.headers.size() >= kMaxHeaderLines) co_return Head::TooLarge;
      if (name == "host") {
        if (sawHost || !impl_.hostAllowed(value)) co_return Head::Refused;
        sawHost = true;
      }
      req.headers.emplace_back(std::move(name), std::string(value));
    }
    if (buf_.size() > kMaxHead) co_return Head::TooLarge;
    if (!co_await readMore()) co_return Head::Closed;
  }
}

awaitable<bool> Session::writeAll(std::string head, std::string_view body) {
  if (closed_) co_return false;
  deadline_.expires_after(kWriteLimit);
  asio::error_code ec;
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
  co_await asio::async_write(socket_, bufs, redirect(ec));
  deadline_.expires_at(Clock::time_point::max());
  co_return !ec && !closed_;
}

awaitable<void> Session::send(const Response& r, bool keepAlive) {
  std::string_view body = r.staticBody.data() ? r.staticBody : std::string_view(r.body);
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
  head += "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n";
  if (!r.contentType.empty()) head += "Content-Type: " + r.contentType + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  head += fmt::format("Content-Length: {}\r\nConnection: {}\r\n\r\n", body.size(), keepAlive ? "keep-alive" : "close");
  if (!co_await writeAll(std::move(head), body)) close();
}

// Ends a connection whose request was not read to the end without resetting it: a reset
// can throw away the answer before the client reads it.
awaitable<void> Session::lingerAndClose() {
  if (closed_) co_return;
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  deadline_.expires_after(2s);
  buf_.clear();
  while (co_await readMore()) buf_.clear();
  close();
}

awaitable<void> Session::watchPeer() {
  auto self = shared_from_this();
  // Nothing more is expected from an event stream's client; its end is the stream's end.
  while (co_await readMore()) buf_.clear();
  close();
}

Response Session::page(const std::string& path) {
  auto a = impl_.options.asset ? impl_.options.asset(path) : std::nullopt;
  if (!a) return textResponse(404, "not found");
  Response r;
  r.contentType = std::string(a->mimeType);
  r.staticBody = a->body;
  if (path == "/" || path == "/index.html") {
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("Content-Security-Policy", platform::kPageContentPolicy);
  }
  return r;
}

awaitable<json> Session::call(std::string body) {
  std::weak_ptr<Session> weak = shared_from_this();
  answer_.reset();
  impl_.calls.run([mailbox = impl_.mailbox, registry = impl_.options.registry, body = std::move(body), weak] {
    json answer = bridge::handleCall(*registry, body);
    mailbox->post([weak, answer = std::move(answer)]() mutable {
      if (auto s = weak.lock()) {
        s->answer_ = std::move(answer);
        s->signal_.cancel();
      }
    });
  });
  // A call may run long (a connect waits many seconds); nothing here limits it.
  deadline_.expires_at(Clock::time_point::max());
  while (!answer_ && !closed_) {
    signal_.expires_at(Clock::time_point::max());
    asio::error_code ec;
    co_await signal_.async_wait(redirect(ec));
  }
  co_return answer_ ? std::move(*answer_) : json();
}

awaitable<void> Session::streamEvents() {
  auto self = shared_from_this();
  std::weak_ptr<Session> weak = self;
  int id = impl_.options.events->subscribe([mailbox = impl_.mailbox, weak](const std::string& name, const json& data) {
    json ev{{"name", name}, {"data", data}};
    std::string text = "data: " + ev.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
    mailbox->post([weak, text = std::move(text)]() mutable {
      if (auto s = weak.lock()) s->pushEvent(std::move(text));
    });
  });
  struct Unsubscribe {
    bridge::EventHub* hub;
    int id;
    ~Unsubscribe() { hub->unsubscribe(id); }
  } unsubscribe{impl_.options.events, id};

  std::string head =
      "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
      "Referrer-Policy: no-referrer\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  if (!co_await writeAll(head + chunk(": ok\n\n"))) co_return;
  asio::co_spawn(impl_.io, [self] { return self->watchPeer(); }, asio::detached);
  while (!closed_ && !impl_.stopping) {
    bool keepAlive = false;
    if (events_.empty()) {
      signal_.expires_after(kKeepAliveEvery);
      asio::error_code ec;
      co_await signal_.async_wait(redirect(ec));
      if (closed_ || impl_.stopping) break;
      keepAlive = !ec && events_.empty();
    }
    std::string out;
    for (auto& e : events_) out += e;
    events_.clear();
    backlog_ = 0;
    if (keepAlive) out = ": keep-alive\n\n";
    if (out.empty()) continue;
    if (!co_await writeAll(chunk(out))) break;
  }
  if (!closed_) (void)co_await writeAll("0\r\n\r\n");
  close();
}

// The answer to one complete head; nullopt when the session has taken the connection over
// (an event stream) or must end it.
awaitable<std::optional<Response>> Session::serve(Request& req) {
  if (!impl_.originAllowed(req) || req.method == "OPTIONS") co_return jsonResponse(403, bridge::replyJson(fail("禁止访问")));
  if (req.path.starts_with("/bridge/") && !impl_.tokenOk(req)) {
    co_return jsonResponse(403, bridge::replyJson(fail("页面令牌无效")));
  }
  if (req.method == "GET" && (req.path == "/" || req.path == "/index.html" || req.path.starts_with("/assets/"))) {
    co_return page(req.path);
  }
  if (req.method == "POST" && req.path == "/bridge/call") co_return jsonResponse(200, co_await call(std::move(req.body)));
  if (req.method == "POST" && req.path == "/bridge/visibility") {
    auto doc = parseJson(req.body);
    if (!doc || !doc->is_object() || !doc->contains("visible") || !(*doc)["visible"].is_boolean()) {
      co_return jsonResponse(400, bridge::replyJson(fail("visible 应为布尔值")));
    }
    impl_.pageVisible = (*doc)["visible"].get<bool>();
    co_return jsonResponse(200, bridge::replyJson(json(nullptr)));
  }
  if (req.method == "GET" && req.path == "/bridge/events") {
    co_await streamEvents();
    co_return std::nullopt;
  }
  co_return errorResponse(404, req.path, "未找到");
}

awaitable<void> Session::run() {
  auto self = shared_from_this();
  asio::co_spawn(impl_.io, [self] { return self->watchdog(); }, asio::detached);
  while (!closed_) {
    Request req;
    deadline_.expires_after(kHeadLimit);
    Head h = co_await readHead(req);
    if (h == Head::Closed) break;
    if (h != Head::Ok) {
      int status = h == Head::Refused ? 403 : h == Head::TooLarge ? 431 : 400;
      Response r = h == Head::Refused ? jsonResponse(403, bridge::replyJson(fail("禁止访问")))
                                      : errorResponse(status, req.path, "请求无效");
      co_await send(r, false);
      co_await lingerAndClose();
      break;
    }

    const std::optional<size_t> declared = bodyLength(req);
    if (!declared) {
      co_await send(errorResponse(400, req.path, "请求无效"), false);
      co_await lingerAndClose();
      break;
    }
    const size_t length = *declared;
    if (length > bridge::kMaxRequestBytes) {
      co_await send(errorResponse(413, req.path, "请求过大"), false);
      co_await lingerAndClose();
      break;
    }
    if (length > 0 && buf_.size() < length) {
      if (auto* expect = req.header("expect"); expect && text::asciiLower(*expect) == "100-continue") {
        if (!co_await writeAll("HTTP/1.1 100 Continue\r\n\r\n")) break;
      }
    }
    deadline_.expires_after(kBodyLimit);
    // No co_await inside a short-circuit condition: g++ 12 evaluates it regardless.
    bool complete = true;
    while (complete && buf_.size() < length) complete = co_await readMore();
    if (!complete) break;
    req.body = buf_.substr(0, length);
    buf_.erase(0, length);

    auto r = co_await serve(req);
    if (!r) break;
    const bool keepAlive = req.keepAlive() && !impl_.stopping;
    co_await send(*r, keepAlive);
    if (!keepAlive) {
      co_await lingerAndClose();
      break;
    }
  }
  close();
  impl_.sessions.erase(self);
  impl_.sessionCount = impl_.sessions.size();
}

}  // namespace

awaitable<void> Server::Impl::acceptLoop() {
  asio::steady_timer backoff(io);
  while (!stopping) {
    asio::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(redirect(ec));
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a passing error: wait a little rather than spin.
      backoff.expires_after(100ms);
      co_await backoff.async_wait(redirect(ec));
      continue;
    }
    if (sessions.size() >= kMaxConnections) continue;  // the socket closes as it goes
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(*this, std::move(socket));
    sessions.insert(session);
    sessionCount = sessions.size();
    asio::co_spawn(io, [session] { return session->run(); }, asio::detached);
  }
}

void Server::Impl::stop() {
  if (stopped) return;
  stopped = true;
  stopping = true;
  if (loop.joinable()) {
    asio::post(io, [this] {
      asio::error_code ec;
      acceptor.close(ec);
      for (const auto& s : sessions) s->close();
    });
    // Calls still running finish first (they use the registry), then the connections end.
    callsFinished = calls.drain(kDrainLimit);
    for (int i = 0; i < 200 && sessionCount > 0; ++i) std::this_thread::sleep_for(10ms);
    io.stop();
    loop.join();
  }
  std::lock_guard lock(mailbox->mu);
  mailbox->io = nullptr;
}

bool ServeShell::isMinimised() { return !impl_.pageVisible.load(); }
void ServeShell::setPageVisible(bool visible) { impl_.pageVisible = visible; }
void ServeShell::requestAttention(bool on) {
  if (!on) return emit("attention:stop", json(nullptr));
  if (!impl_.pageVisible.load()) emit("attention:flash", json(nullptr));
}
void ServeShell::showNotification(const std::string& title, const std::string& body) {
  emit("attention:notify", json{{"title", title}, {"body", body}});
}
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
    if (files::missing(candidate)) return candidate;
  }
  return fail("下载文件夹中同名文件过多");
}

void ServeShell::emit(const std::string& name, const json& data) { impl_.options.events->emit(name, data); }

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { impl_->stop(); }

Result<int> Server::start() {
  auto& impl = *impl_;
  const int wanted = impl.options.port;
  asio::error_code ec;
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(wanted));
  impl.acceptor.open(at.protocol(), ec);
  if (!ec && platform::listenerWantsAddressReuse()) impl.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl.acceptor.bind(at, ec);
  if (!ec) impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (wanted == 0) return fail("无法在 127.0.0.1 上监听");
    return fail("无法在 127.0.0.1:" + std::to_string(wanted) + " 上监听，端口可能已被占用");
  }
  impl.port = impl.acceptor.local_endpoint().port();
  {
    std::lock_guard lock(impl.mailbox->mu);
    impl.mailbox->io = &impl.io;
  }
  asio::co_spawn(impl.io, [&impl] { return impl.acceptLoop(); }, asio::detached);
  impl.loop = std::thread([&impl] { impl.io.run(); });
  return impl.port;
}

std::string Server::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->options.token;
}

bool Server::run() {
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
  impl_->stop();
  return impl_->callsFinished;
}

void Server::requestShutdown() { impl_->askQuit(true); }

platform::ShellContext& Server::context() { return impl_->shell; }

std::string newToken() {
  std::array<uint8_t, 16> bytes{};
  platform::systemRandom().fill(bytes);
  return toHex(bytes);
}

}  // namespace vlm::serve
