// What every connection of the core works with: the configuration, every outbound ready (TLS
// contexts and trust stores built once), the time limits, the event loop and the splice pipes.
// Inbounds, the DNS module and the route walk take it by reference; the server (server/) runs
// its loop. Single-threaded: all of it belongs to the loop's thread.
#pragma once

#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "outbound/outbound.hpp"
#include "relay/pipe_pool.hpp"

namespace vlm::core {

// Raises the soft open-files limit to the hard one; returns the soft limit then in force.
size_t raiseOpenFileLimit();

class Service {
 public:
  // Builds the outbounds; the error names the outbound that could not be prepared.
  static std::expected<std::unique_ptr<Service>, std::string> make(Config config);

  const Config& config() const { return config_; }
  const std::vector<OutboundRuntime>& outbounds() const { return outbounds_; }
  const Timeouts& timeouts() const { return timeouts_; }
  asio::io_context& io() { return io_; }
  // The splice pipes, once makePipes has made them (before the first connection).
  PipePool& pipes() { return *pipes_; }
  PipePool& makePipes(size_t capacity, int descriptorBudget, int pipeBytes);
  ~Service();

 private:
  explicit Service(Config c) : config_(std::move(c)) {}

  Config config_;
  std::vector<OutboundRuntime> outbounds_;
  Timeouts timeouts_;
  // Before io_: connections still open when the loop is destroyed give their pipes back.
  std::optional<PipePool> pipes_;
  asio::io_context io_{1};
};

}  // namespace vlm::core
