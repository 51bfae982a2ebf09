// One TCP connection attempt with a hard limit that covers name resolution and the connect:
// used to measure how far away a server is. The socket is closed at once.
#pragma once

#include <chrono>
#include <string>

#include "platform/socket.hpp"
#include "util/error.hpp"

namespace vlm::net {

// "host:port" with square brackets around a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// Connects to host:port (every resolved address in turn, until `deadline`) and hands over the
// connected socket, non-blocking and never inherited by children.
Result<platform::Socket> tcpOpen(const std::string& host, const std::string& port, std::chrono::steady_clock::time_point deadline);

// Connects to host:port (every resolved address in turn, until `timeout` is spent) and
// closes the socket. Success is the time the whole attempt took; failure says why.
Result<std::chrono::milliseconds> tcpConnect(const std::string& host, const std::string& port,
                                             std::chrono::milliseconds timeout);

}  // namespace vlm::net
