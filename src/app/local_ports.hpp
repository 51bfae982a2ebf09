// Loopback ports the client's cores listen on: is one free, does one accept, pick a free one.
#pragma once

#include <chrono>
#include <functional>

namespace vlm {

// Binds and releases the port the way the core's listener does (address reuse on), so a
// reconnect right after a stop is not refused by the old socket's TIME_WAIT.
bool localPortFree(int port);
// True when 127.0.0.1:`port` accepts a TCP connection within `limit`.
bool localPortAccepts(int port, std::chrono::milliseconds limit);
// Polls 127.0.0.1:`port` finely (a core starts listening within milliseconds, and every idle
// pause here is time added to a connect) until it accepts, `stop` turns true or `budget` is
// spent; `stop` is asked before every round. True when the port accepts.
bool waitForLocalPort(int port, std::chrono::milliseconds budget, const std::function<bool()>& stop);
// A port the system hands out for 127.0.0.1 right now; 0 when none could be had.
int freeLocalPort();

}  // namespace vlm
