// Byte counters of the machine's network interfaces, for the transfer-rate display. One read
// lists every interface with its totals since it came up and whether it is up and loopback.
// Failure means the system's table could not be read at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace vlm::platform {

struct InterfaceCounters {
  std::string name;
  bool up = false;        // switched on (the interface's up flag), carrier or not
  bool loopback = false;
  uint64_t received = 0;  // bytes
  uint64_t sent = 0;      // bytes
  bool operational = true;  // up with a carrier: able to move traffic
};

// The state of an interface from its Linux flags (IFF_*): up is IFF_UP alone; operational
// also needs IFF_RUNNING.
struct InterfaceState {
  bool up, operational;
};
InterfaceState interfaceStateFromFlags(unsigned flags);

class NetCounterSource {
 public:
  virtual ~NetCounterSource() = default;
  virtual Result<std::vector<InterfaceCounters>> read() = 0;
};

// The system's counters; shared, never destroyed, safe from any thread.
NetCounterSource& systemNetCounters();

}  // namespace vlm::platform
