/*
 * Opens TCP connections under one deadline shared by name resolution and all connection attempts.
 * tcpConnect turns its time-out into such a deadline and times tcpOpen, which does the work.
 */
#include "net/tcp_connect.hpp"

namespace vlm::net {

using Clock = std::chrono::steady_clock;

// Expects the host without brackets: "::1" and "443" give "[::1]:443".
std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

Result<platform::Socket> tcpOpen(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline) {
  auto addresses = platform::resolveTcp(host, port, deadline);
  if (!addresses) return std::unexpected(addresses.error());
  // This text survives only when the address list is empty; otherwise the error of the last
  // attempt replaces it.
  Error last("connect " + joinHostPort(host, port) + ": no address");
  for (const auto& address : *addresses) {
    auto s = platform::connectTcp(address, deadline);
    if (s) return std::move(*s);
    last = s.error();
    if (Clock::now() >= deadline) break;
  }
  return std::unexpected(last);
}

Result<std::chrono::milliseconds> tcpConnect(const std::string& host, const std::string& port,
                                             std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  auto s = tcpOpen(host, port, start + timeout);
  if (!s) return std::unexpected(s.error());
  // The time includes name resolution and any failed addresses before the one that answered, cut
  // to whole milliseconds.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace vlm::net
