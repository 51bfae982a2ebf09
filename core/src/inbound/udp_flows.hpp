// UDP arriving on an inbound (the TUN's packets, SOCKS5 UDP ASSOCIATE): one flow per source
// and destination, routed like a connection on its first datagram (a DNS query sniffed as
// protocol "dns"; to port 53 the well-formed queries and the other datagrams are separate
// flows, so no first datagram decides for the rest), then carried by the chosen outbound's
// PacketConn until it has been idle for kIdle; hijacked DNS is answered by the DNS module
// datagram by datagram. Answers go to the inbound's reply function, from the destination the
// flow was opened to. Single-threaded: everything runs on the service's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "net/address.hpp"

namespace vlm::core {

class Service;

struct UdpSource {
  IpAddr ip;
  uint16_t port = 0;
};

class UdpFlows {
 public:
  static constexpr std::chrono::seconds kIdle{60};
  using Reply = std::function<void(const UdpSource& to, const Destination& from, std::span<const uint8_t> payload)>;
  // `inboundTag` is what route rules match; `logTag` heads the inbound's log lines.
  UdpFlows(Service& svc, std::string inboundTag, std::string logTag, Reply reply);
  ~UdpFlows();
  UdpFlows(const UdpFlows&) = delete;
  UdpFlows& operator=(const UdpFlows&) = delete;

  void onDatagram(const UdpSource& src, const Destination& dst, std::vector<uint8_t> payload);
  // Ends flows idle for longer than kIdle.
  void sweep();
  // Ends every flow; nothing is replied after this.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vlm::core
