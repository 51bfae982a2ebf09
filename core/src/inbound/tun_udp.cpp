#include "inbound/tun_udp.hpp"

namespace vlm::core {

struct TunUdp::Impl {
  Service& svc;
  const TunInbound& in;
  TunWriter& out;
  bool stopped = false;
};

TunUdp::TunUdp(Service& svc, const TunInbound& in, TunWriter& out) : impl_(std::make_shared<Impl>(Impl{svc, in, out})) {}
TunUdp::~TunUdp() { stop(); }
void TunUdp::onPacket(std::span<const uint8_t>, const tun::Packet&) {}
void TunUdp::sweep() {}
void TunUdp::stop() { impl_->stopped = true; }

}  // namespace vlm::core
