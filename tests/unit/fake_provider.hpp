// A loopback HTTPS server standing in for the provider in unit tests: one certificate for
// every name under velmora.test, per-name routes, and a Settings that maps the names to it.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <httplib.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "settings/settings.hpp"
#include "test_support.hpp"

namespace vlm::testing {

class FakeProvider {
 public:
  using Route = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeProvider() {
    // The certificate is self-signed, so cert.pem serves both as the server's certificate and as
    // the CA file handed to clients. The wildcard covers one label only: api.velmora.test matches,
    // x.api.velmora.test does not.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout '" +
                      dir_ / "key.pem" + "' -out '" + dir_ / "cert.pem" +
                      "' -subj /CN=velmora.test -addext 'subjectAltName=DNS:velmora.test,DNS:*.velmora.test' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      std::string host = req.get_header_value("Host");
      if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
      Route route;
      {
        // The lock covers the bookkeeping and the lookup. The route is copied out and runs
        // unlocked, so a handler may call on() or hits() without deadlock, and a slow one does not
        // block other requests.
        std::lock_guard lock(mu_);
        // Counted before the lookup, so a request that ends in the 404 below counts too. The path
        // excludes the query: /generate_204?probe counts as /generate_204.
        ++hits_[host + " " + req.method + " " + req.path];
        lastRequests_[host] = req;
        auto it = routes_.find(host + " " + req.method + " " + req.path);
        if (it != routes_.end()) route = it->second;
      }
      if (route) {
        route(req, res);
      } else {
        res.status = 404;
        res.set_content(R"({"error":"no route"})", "application/json");
      }
    };
    server_->Get(".*", dispatch);
    server_->Post(".*", dispatch);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  ~FakeProvider() {
    // The thread returns from listening only once the server is stopped, so joining first would
    // hang.
    server_->stop();
    thread_.join();
  }

  // `host` like "api.velmora.test", `method` "GET"/"POST", `path` exact.
  void on(const std::string& host, const std::string& method, const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[host + " " + method + " " + path] = std::move(route);
  }
  void answer(const std::string& host, const std::string& method, const std::string& path, int status, std::string body) {
    on(host, method, path, [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // A healthy service root.
  void healthy(const std::string& host, const std::string& environment = "isolated-test") {
    answer(host, "GET", "/new-service/health", 200, R"({"ok":true,"environment":")" + environment + R"("})");
  }

  int hits(const std::string& host, const std::string& method, const std::string& path) {
    // An unseen key is inserted as 0 by the map's operator[], which is why this method is not
    // const.
    std::lock_guard lock(mu_);
    return hits_[host + " " + method + " " + path];
  }
  int port() const { return port_; }
  httplib::Request last(const std::string& host) {
    std::lock_guard lock(mu_);
    return lastRequests_[host];
  }

  // Settings pointing every velmora.test name used in tests at this server.
  Settings settings() const {
    Settings s = defaultSettings();
    s.serviceRoot = "https://api.velmora.test";
    s.fallbackRoots = {"https://api2.velmora.test", "https://api3.velmora.test"};
    s.rootListURLs = {"https://lists.velmora.test/one.txt", "https://lists.velmora.test/two.txt"};
    s.domainListURLs = {"https://lists.velmora.test/d1.txt", "https://lists.velmora.test/d2.txt"};
    s.extraCAFile = dir_ / "cert.pem";
    s.loginSecret = "test-secret";
    s.tunnelCheckURL = "https://check.velmora.test:" + std::to_string(port_) + "/generate_204";
    s.probeCheckURL = "https://check.velmora.test:" + std::to_string(port_) + "/generate_204?probe";
    s.systemProxy = "file";
    // A name missing here gets no entry for port 443, so a test using a new one must add it to
    // this list.
    for (const char* host : {"api", "api2", "api3", "b1", "b2", "b3", "lists", "site", "check"}) {
      s.connectTo[std::string(host) + ".velmora.test:443"] = "127.0.0.1:" + std::to_string(port_);
    }
    return s;
  }

 private:
  TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  std::map<std::string, httplib::Request> lastRequests_;
};

}  // namespace vlm::testing
