// Serve mode: the page and the bridge over HTTP on 127.0.0.1 for a browser, with the same
// shell context the window offers. Every bridge request needs the run's token; a foreign Host
// (refused as soon as its line arrives), a repeated Host or Origin, or a cross-site Origin is
// refused (403); no CORS header is ever sent. One event loop carries every connection: a
// request head must be complete within seconds, event streams hold no thread, and each bridge
// call runs on a task of its own, so slow or idle clients never keep calls from being answered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "platform/window.hpp"
#include "shell/bridge.hpp"

namespace vlm::serve {

class ServeShell;

struct Options {
  int port = 0;  // 0 picks a free port
  std::string token;  // 32 hexadecimal characters
  std::function<std::optional<platform::Asset>(std::string_view path)> asset;
  // Folder the save dialog writes into; looked up when first needed.
  std::function<Result<std::string>()> downloadDir;
  bridge::Registry* registry = nullptr;
  bridge::EventHub* events = nullptr;
  platform::ShellHooks hooks;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();

  // Binds 127.0.0.1 and starts answering in the background; the bound port.
  Result<int> start();
  // "http://127.0.0.1:PORT/#token=T".
  std::string url() const;

  // Runs the hooks around the served page: start-up, then waits for a quit that the
  // before-close hook lets through (or a forced one), then shutdown; stops the server.
  // False when bound calls were still running at the end of the drain time: the caller must
  // then leave without running destructors the calls still use.
  bool run();
  // Ends `run` from a signal: shutdown runs without asking the before-close hook.
  void requestShutdown();

  platform::ShellContext& context();

  // Defined and used only inside serve.cpp.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A fresh token: 32 lower-case hexadecimal characters.
std::string newToken();

}  // namespace vlm::serve
