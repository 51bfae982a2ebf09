/*
 * Turns raw UDP packets from the interface into datagrams for UdpFlows, and its answers back into
 * packets whose source is the flow's original destination.
 */
#include "inbound/tun_udp.hpp"

#include <fmt/format.h>

namespace vlm::core {

TunUdp::TunUdp(Service& svc, const TunInbound& in, TunWriter& out)
    : flows_(svc, in.tag, fmt::format("inbound/tun[{}]", in.tag), [&out](const UdpSource& to, const Destination& from, std::span<const uint8_t> payload) {
        // A packet needs a source address and a payload that fits; other answers are dropped.
        if (!from.ip || payload.size() > tun::kMaxUdpPayload) return;
        out.write(tun::buildUdp(*from.ip, from.port, to.ip, to.port, payload));
      }) {}

void TunUdp::onPacket(std::span<const uint8_t> bytes, const tun::Packet& p) {
  if (p.protocol != tun::kUdp) return;
  std::vector<uint8_t> payload(bytes.begin() + static_cast<long>(p.payloadOffset), bytes.begin() + static_cast<long>(p.length));
  flows_.onDatagram(UdpSource{p.src, p.srcPort}, Destination{.ip = p.dst, .port = p.dstPort}, std::move(payload));
}

}  // namespace vlm::core
