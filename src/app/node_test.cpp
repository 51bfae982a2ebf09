// Node tests through a private core per node, and the reachability probe through the running
// connection's probe inbound. Both fetch a real public page, not just the node's server.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/local_ports.hpp"
#include "util/files.hpp"

namespace vlm {

// The error key is left out when there is no error text, rather than sent as an empty string.
json toJsonValue(const NodeTestResult& r) {
  json j{{"node_id", r.nodeID}, {"ok", r.ok}, {"duration_ms", r.durationMS}};
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

json toJsonValue(const GoogleProbe& r) { return json{{"ok", r.ok}, {"status", r.status}}; }

Result<net::Response> App::fetchThroughCore(int port, const std::string& url, std::chrono::seconds limit,
                                            net::RedirectMode redirects) {
  // One client per kind of probe for the App's life: its handles keep the loaded CA store
  // (loading the system's costs tens of milliseconds, a large share of a connect). No
  // connection outlives its probe, since the next one may meet another core on that port.
  net::HttpClient* client;
  {
    std::lock_guard lock(probeClientsMu_);
    // Port, redirect mode and timeout form the key because they are fixed in a client when it is
    // built. The pointer taken here is used after the lock is released; that holds as long as no
    // entry is erased or replaced, since the client lives on the heap behind the slot.
    auto& slot = probeClients_[{port, static_cast<int>(redirects), limit.count()}];
    if (!slot) {
      net::ClientOptions o;
      o.timeout = limit;
      o.proxy = {net::Proxy::Kind::Socks5Hostname, "127.0.0.1", port};
      o.redirects = redirects;
      o.extraCAFile = settings_.extraCAFile;
      slot = std::make_unique<net::HttpClient>(std::move(o));
    }
    client = slot.get();
  }
  auto r = client->send({.url = url, .maxBody = 1 << 16});
  client->closeIdle();
  return r;
}

// Passes on status 204 alone. Redirects are returned instead of followed, so a login page that
// answers 302 counts as a failure with status 302. Status 0 means the fetch itself failed.
GoogleProbe App::googleProbeHTTP(int port) {
  auto r = fetchThroughCore(port, settings_.probeCheckURL, std::chrono::seconds(10), net::RedirectMode::Return);
  if (!r) return GoogleProbe{false, 0};
  return GoogleProbe{r->status == 204, r->status};
}

// Runs are serialised by probeMu_, so a second call waits for the first. Each result is emitted as
// soon as it is ready and also returned in the full list. A failing node is recorded and the loop
// goes on, but a shutdown noticed between nodes ends the call with an error and without the
// results so far.
Result<std::vector<NodeTestResult>> App::TestNodes(const std::string& token, const std::string& protocol,
                                                   const std::string& idsText) {
  std::lock_guard runs(probeMu_);
  auto doc = parseJson(idsText);
  std::vector<std::string> ids;
  bool valid = doc && doc->is_array() && doc->size() <= 100;
  if (valid) {
    for (const auto& id : *doc) {
      if (!id.is_string()) {
        valid = false;
        break;
      }
      ids.push_back(id.get<std::string>());
    }
  }
  if (!valid) return fail("线路列表无效或超过100条");
  if (protocol != "reality" && protocol != "hysteria2") return fail("协议无效");
  std::vector<NodeTestResult> results;
  std::set<std::string> tested;
  for (const auto& id : ids) {
    // A repeated id is tested once, at its first place: "a", "b", "a" yields two results, though
    // it counts as three towards the limit of 100.
    if (!tested.insert(id).second) continue;
    if (shuttingDown_) return fail("测试已取消");
    const auto started = std::chrono::steady_clock::now();
    auto r = testSingleNode(token, protocol, id);
    NodeTestResult result;
    result.nodeID = id;
    result.ok = r.has_value();
    result.durationMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!r) result.error = "未通过Google访问验证";
    results.push_back(result);
    if (platform::ShellContext* ctx = ctx_.load()) ctx->emit("pro:node-test", toJsonValue(result));
  }
  return results;
}

Result<> App::testSingleNode(const std::string& token, const std::string& protocol, const std::string& nodeID) {
  auto answer = Request("connection", "POST", fmt::format("{{\"protocol\":{},\"node_id\":{}}}", quotedText(protocol), quotedText(nodeID)), token);
  if (!answer) return std::unexpected(answer.error());
  auto doc = parseJson(*answer);
  if (!doc || !doc->is_object() || !doc->contains("config") || !(*doc)["config"].is_object()) return fail("配置格式错误");
  json config = (*doc)["config"];
  if (auto v = validateConfig(config); !v) return v;
  const int port = freeLocalPort();
  if (port == 0) return fail("没有可用的本地端口");
  // Replaces all inbounds of the served configuration with a single one on the free port, so the
  // private core does not try to listen on ports the running connection already holds.
  config["inbounds"] = json::array({json{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", port}}});

  (void)files::makeDirs(data_, 0700);
  auto made = files::makeTempDir(data_, "probe-");
  if (!made) return std::unexpected(made.error());
  const std::string folder = *made;
  // Removes the folder on every return path. Once a core has started, finish has to run before the
  // return so that the process is gone by then.
  struct RemoveFolder {
    std::string path;
    ~RemoveFolder() {
      std::error_code ec;
      std::filesystem::remove_all(files::fsPath(path), ec);
    }
  } removeFolder{folder};

  const std::string configPath = files::join({folder, "config.json"});
  if (auto w = files::writeAtomic(configPath, dumpCompact(config), 0600); !w) return w;
  auto child = launcher_.start({corePath(), {"run", "-c", configPath}, ""});
  if (!child) return std::unexpected(child.error());
  std::shared_ptr<platform::Child> core = *child;
  // The core ends with the test, after 14 s, or when the application shuts down.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  // The thread refers to locals of this function, and destroying a joinable std::thread terminates
  // the program, so every return after this point must call finish first.
  std::thread limit([&] {
    std::unique_lock lock(doneMu);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(14);
    while (!done && !shuttingDown_ && std::chrono::steady_clock::now() < deadline) doneCv.wait_for(lock, std::chrono::milliseconds(100));
    if (!done) (void)core->kill();
  });
  auto finish = [&] {
    (void)core->kill();
    core->wait();
    {
      // Setting done under the mutex keeps the watcher from missing the wake-up between its check
      // and its wait.
      std::lock_guard lock(doneMu);
      done = true;
    }
    doneCv.notify_all();
    limit.join();
  };
  auto release = launcher_.attach(*core);
  if (!release) {
    finish();
    return fail("无法保护测速进程");
  }
  (void)waitForLocalPort(port, std::chrono::seconds(3), [&] { return shuttingDown_.load(); });
  // The result of the wait is ignored: if the port never opened, this fetch fails and the cleanup
  // below runs just the same.
  GoogleProbe probe = googleProbeHTTP(port);
  finish();
  (*release)();
  if (!probe.ok) return fail("访问失败");
  return {};
}

// Goes through the core already running, on port 20881, and does not take probeMu_, so it need not
// wait for a node test. With no connection it returns the empty record and leaves no trace entry.
GoogleProbe App::ProbeGoogle() {
  const auto started = std::chrono::steady_clock::now();
  if (!Status().running) return GoogleProbe{};
  GoogleProbe probe = googleProbeHTTP(20881);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  trace("repair.google_probe", json{{"running", probe.ok}, {"status", probe.status}, {"duration_ms", ms}});
  return probe;
}

}  // namespace vlm
