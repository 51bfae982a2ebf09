// What every inbound does with a connection once it knows the destination: walk the route
// rules (sniffing and resolving as they ask), then open the chosen outbound and relay. The
// inbound supplies only what differs: how the first bytes are read for sniffing and how a
// success or failure is told to its client (a SOCKS or HTTP reply, or nothing for TUN).
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "log/log.hpp"
#include "net/address.hpp"
#include "net/stream.hpp"
#include "router/router.hpp"

namespace vlm::core {

class Service;

struct Sniffed {
  std::string protocol;  // empty when nothing was recognised
  std::string domain;
};

// Reads the first bytes within the limit and says what they are; nullopt when the client went
// away (the connection ends without a route).
using SniffFn = std::function<asio::awaitable<std::optional<Sniffed>>(std::chrono::milliseconds)>;

struct RouteWalk {
  RouteStep step;
  std::vector<IpAddr> resolved;  // addresses a resolve rule found for a named destination
  std::string protocol;          // sniffed, if any
  bool aborted = false;          // the sniff callback lost the client
};

asio::awaitable<RouteWalk> walkRoute(Service& svc, const ConnTag& conn, const std::string& inboundTag,
                                     const Destination& dst, const SniffFn& sniff);

// The stream side after routing: `pending` holds client bytes already read. `replySuccess`
// runs once the outbound stands (false: the client is gone); `replyFailure` gets the open
// error (or an empty code for a blocked or rejected connection).
struct StreamHooks {
  std::function<asio::awaitable<bool>()> replySuccess;
  std::function<asio::awaitable<void>(const std::error_code&)> replyFailure;
};

asio::awaitable<void> connectAndRelay(Service& svc, const ConnTag& conn, TcpStream& client, const Destination& dst,
                                      const RouteWalk& walk, std::vector<uint8_t>& pending, const StreamHooks& hooks);

}  // namespace vlm::core
