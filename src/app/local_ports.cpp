/*
 * Answers each question by really binding or connecting on loopback, so a result holds only for
 * the moment of the call.
 */
#include "app/local_ports.hpp"

#include <thread>

#include "platform/socket.hpp"

namespace vlm {

bool localPortFree(int port) { return platform::listenLoopback(port).has_value(); }

bool localPortAccepts(int port, std::chrono::milliseconds limit) {
  return platform::connectTcp(platform::loopbackAddress(port), std::chrono::steady_clock::now() + limit).has_value();
}

bool waitForLocalPort(int port, std::chrono::milliseconds budget, const std::function<bool()>& stop) {
  constexpr auto kEvery = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (stop && stop()) return false;
    // A refused loopback connect answers at once; the limit only matters for a full backlog.
    if (localPortAccepts(port, std::chrono::milliseconds(100))) return true;
    // No pause is begun that would end at or past the deadline. With a budget of 0 the port still
    // gets one connection attempt, unless stop is already true.
    if (std::chrono::steady_clock::now() + kEvery >= deadline) return false;
    std::this_thread::sleep_for(kEvery);
  }
}

int freeLocalPort() {
  auto l = platform::listenLoopback(0);
  return l ? l->second : 0;
}

}  // namespace vlm
