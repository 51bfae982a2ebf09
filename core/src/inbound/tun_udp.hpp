// UDP arriving on the TUN inbound, carried as UdpFlows (see udp_flows.hpp); answers go back
// into the interface as packets from the original destination. Single-threaded: everything
// runs on the service's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "config/config.hpp"
#include "inbound/udp_flows.hpp"
#include "tun/packet.hpp"

namespace vlm::core {

class Service;

class TunWriter {
 public:
  virtual ~TunWriter() = default;
  virtual void write(std::span<const uint8_t> packet) = 0;
};

class TunUdp {
 public:
  static constexpr auto kIdle = UdpFlows::kIdle;
  TunUdp(Service& svc, const TunInbound& in, TunWriter& out);
  void onPacket(std::span<const uint8_t> bytes, const tun::Packet& p);
  // Ends flows idle for longer than kIdle.
  void sweep() { flows_.sweep(); }
  void stop() { flows_.stop(); }

 private:
  UdpFlows flows_;
};

}  // namespace vlm::core
