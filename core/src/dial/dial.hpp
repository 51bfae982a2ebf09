// Name lookups through the system resolver and TCP connects, each within a time limit. Errors
// keep their error_code (so a SOCKS reply can name the failure) and a text for the log.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/config.hpp"
#include "net/address.hpp"

namespace vlm::core {

struct LookupResult {
  std::vector<IpAddr> addresses;  // ordered by the strategy; empty on failure
  std::error_code ec;
  std::string error;
};

// Orders (and for *_only filters) addresses as the strategy asks.
std::vector<IpAddr> applyStrategy(std::vector<IpAddr> in, Strategy s);

asio::awaitable<LookupResult> lookup(const std::string& name, Strategy s, std::chrono::milliseconds limit);

// Where a destination can be reached: its address, else `resolved` when a resolve rule found
// any, else a fresh lookup (empty with the lookup's error and code when it finds nothing).
asio::awaitable<LookupResult> addressesOf(const Destination& d, Strategy s, const std::vector<IpAddr>& resolved,
                                          std::chrono::milliseconds limit);

struct DialResult {
  std::optional<asio::ip::tcp::socket> socket;
  std::error_code ec;
  std::string error;
};

// Connects to the destination: its address, else `resolved` when a resolve rule found any,
// else a fresh lookup. Tries each address in turn within one overall time limit.
asio::awaitable<DialResult> dialTcp(const Destination& d, Strategy s, const std::vector<IpAddr>& resolved,
                                    std::chrono::milliseconds limit);

}  // namespace vlm::core
