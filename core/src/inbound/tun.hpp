// The TUN inbound (Linux): the interface, its routes, and the traffic that arrives on it.
// TCP is handed to the kernel's own stack: each connection's packets are rewritten to reach a
// listener on the interface's address from the peer address (the one after it) and a port
// of our choosing, and the listener's answers are rewritten back, so the relay works on
// ordinary sockets. UDP is handled in user space, one flow per source and destination, and
// DNS queries are answered by the DNS module when a hijack-dns rule says so. Connections
// walk the same route rules as the mixed inbound's.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "config/config.hpp"

namespace vlm::core {

class Service;

class TunServer {
 public:
  virtual ~TunServer() = default;
  // Removes the routes (when auto_route added any) and closes the interface.
  virtual void stop() = 0;
};

// Needs CAP_NET_ADMIN; the error is one line for the log.
std::expected<std::unique_ptr<TunServer>, std::string> startTun(Service& service, const TunInbound& in);

}  // namespace vlm::core
