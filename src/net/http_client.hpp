// The program's one HTTP client (over libcurl). Each client object has its own connection
// pool, time-outs, proxy choice, redirect policy and optional cookie jar. Only http and https
// URLs are ever fetched, also across redirects. TLS verification is always on; the settings'
// extra CA file is trusted besides the system store. Safe to use from several threads: calls
// run side by side and share the client's cookies, name lookups and open connections.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace vlm::net {

struct Proxy {
  enum class Kind { None, Socks5Hostname, Http };
  Kind kind = Kind::None;
  std::string host;
  int port = 0;
};

enum class RedirectMode {
  Refuse,         // a 3xx fails the request with `refuseText`
  Follow,         // follow while `followRule` allows it (at most `maxRedirects` hops)
  Return,         // hand back the 3xx response itself
  FollowOrReturn, // as Follow, but a hop that `followRule` or `maxRedirects` refuses is the response
};

struct ClientOptions {
  std::chrono::milliseconds timeout{15000};     // whole request, headers and body, all redirects
  std::chrono::milliseconds headerTimeout{0};   // until the response headers; 0: only `timeout`
  Proxy proxy;                                  // None: no proxy at all, environment ignored
  RedirectMode redirects = RedirectMode::Refuse;
  std::string refuseText = "redirect refused";
  // Asked before each hop with the next URL and the hop number (1-based); an error stops it.
  std::function<Result<>(const std::string& nextURL, int hop)> followRule;
  int maxRedirects = 10;
  std::string extraCAFile;                          // PEM bundle trusted besides the system store
  std::map<std::string, std::string> connectTo;     // "host:port" -> "addr:port", only without a proxy
  bool cookies = false;                             // keep an in-memory cookie jar
  bool tls12 = false;                               // refuse TLS below 1.2
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  size_t maxBody = 64u << 20;  // bytes kept of the answer; more sets `truncated`
  // A download: the body of a 200 answer goes here block by block (with its status and
  // headers) instead of into `Response::body`, so large downloads are never held in memory.
  // The first call comes when the answer's headers are complete, with an empty block. The
  // request asks for no content encoding, so the blocks are the bytes the server counted in
  // its Content-Length. The body of any other answer (a redirect, an error) is never read:
  // the transfer ends at its headers and the response comes back without a body. Returning
  // false stops the transfer, which then fails with "body refused by its reader".
  std::function<bool(int status, const std::vector<Header>& headers, std::string_view block)> sink;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final answer
  std::string body;
  bool truncated = false;       // the body was longer than `maxBody`
  std::string url;              // the final URL after redirects
  std::string redirectURL;      // where a returned 3xx points (absolute), else empty
  // First header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Transport failures (refused, time-out, TLS, bad scheme, refused redirect) are errors;
  // any HTTP status is a response.
  Result<Response> send(const Request& request);

  // Copies the cookies the jar holds for `fromOrigin` ("https://host") to `toOrigin`.
  void copyCookies(const std::string& fromOrigin, const std::string& toOrigin);
  // Cookies held for an origin, as "name=value" pairs (for tests and diagnostics).
  std::vector<std::pair<std::string, std::string>> cookiesFor(const std::string& origin) const;
  // Closes pooled connections.
  void closeIdle();

  const ClientOptions& options() const;

 private:
  Result<Response> sendOn(void* handle, const Request& request);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlm::net
