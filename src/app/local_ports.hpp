// Loopback ports the client's cores listen on: is one free, does one accept, pick a free one.
#pragma once

#include <chrono>

namespace vlm {

// Binds and releases the port the way the core's listener does (address reuse on), so a
// reconnect right after a stop is not refused by the old socket's TIME_WAIT.
bool localPortFree(int port);
// True when 127.0.0.1:`port` accepts a TCP connection within `limit`.
bool localPortAccepts(int port, std::chrono::milliseconds limit);
// A port the system hands out for 127.0.0.1 right now; 0 when none could be had.
int freeLocalPort();

}  // namespace vlm
