// The running core: every mixed inbound listening, every outbound ready (TLS contexts built
// once), one asio event loop on the calling thread until SIGINT or SIGTERM. At start the
// open-files limit is raised to what the system allows; when descriptors still run out, new
// connections are accepted and closed at once (one log line per shortage) instead of waiting
// in the backlog or spinning the loop.
#pragma once

#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "outbound/outbound.hpp"
#include "inbound/tun.hpp"
#include "relay/pipe_pool.hpp"

namespace vlm::core {

// Raises the soft open-files limit to the hard one; returns the soft limit then in force.
size_t raiseOpenFileLimit();

class Service {
 public:
  // Builds the outbounds; the error names the outbound that could not be prepared.
  static std::expected<std::unique_ptr<Service>, std::string> make(Config config);
  // Binds every inbound, then runs until a stop signal. The error says which bind failed.
  std::optional<std::string> run();

  const Config& config() const { return config_; }
  const std::vector<OutboundRuntime>& outbounds() const { return outbounds_; }
  const Timeouts& timeouts() const { return timeouts_; }
  asio::io_context& io() { return io_; }
  PipePool& pipes() { return *pipes_; }
  ~Service();

 private:
  explicit Service(Config c) : config_(std::move(c)) {}
  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, const MixedInbound& in);
  // Accepts one waiting connection on the spare descriptor and closes it; false when there
  // was no spare descriptor or no connection.
  bool shedOne(asio::ip::tcp::acceptor& acceptor);
  // Brings up the TUN inbounds; the error is the line to fail with.
  std::optional<std::string> startTuns();

  Config config_;
  std::vector<OutboundRuntime> outbounds_;
  Timeouts timeouts_;
  size_t openFileLimit_ = 0;
  int spareFd_ = -1;
  // Before io_: connections still open when the loop is destroyed give their pipes back.
  std::optional<PipePool> pipes_;
  asio::io_context io_{1};
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<std::unique_ptr<TunServer>> tuns_;
};

}  // namespace vlm::core
