// UDP arriving on the TUN inbound: one flow per source and destination pair, routed like a
// connection on its first datagram (sniffing a DNS query as protocol "dns"; to port 53, the
// well-formed queries and the other datagrams are separate flows), then carried by
// the chosen outbound's PacketConn until it has been idle for kIdle; hijacked DNS is answered
// by the DNS module datagram by datagram. Answers go back into the interface as packets from
// the original destination. Single-threaded: everything runs on the service's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "config/config.hpp"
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
  static constexpr std::chrono::seconds kIdle{60};
  TunUdp(Service& svc, const TunInbound& in, TunWriter& out);
  ~TunUdp();
  void onPacket(std::span<const uint8_t> bytes, const tun::Packet& p);
  // Ends flows idle for longer than kIdle.
  void sweep();
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vlm::core
