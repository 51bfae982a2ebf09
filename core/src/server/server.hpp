// The running core: every TUN inbound up, then every mixed inbound listening, one asio event
// loop on the calling thread until SIGINT or SIGTERM. At start the open-files limit is raised
// to what the system allows; when descriptors still run out, new connections are accepted and
// closed at once (one log line per shortage) instead of waiting in the backlog or spinning the
// loop. The server lives shorter than the Service it runs.
#pragma once

#include <asio.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "inbound/tun.hpp"
#include "service/service.hpp"

namespace vlm::core {

class Server {
 public:
  explicit Server(Service& svc) : svc_(svc) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Binds every inbound, then runs until a stop signal. The error says which bind failed.
  std::optional<std::string> run();

 private:
  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, const MixedInbound& in);
  // Accepts one waiting connection on the spare descriptor and closes it; false when there
  // was no spare descriptor or no connection.
  bool shedOne(asio::ip::tcp::acceptor& acceptor);
  // Brings up the TUN inbounds; the error is the line to fail with.
  std::optional<std::string> startTuns();

  Service& svc_;
  size_t openFileLimit_ = 0;
  int spareFd_ = -1;
  std::shared_ptr<size_t> live_ = std::make_shared<size_t>(0);  // accepted connections being served
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<std::unique_ptr<TunServer>> tuns_;
};

}  // namespace vlm::core
