// IP/TCP/UDP parsing of what the TUN interface hands over: never reads past the input, a
// parsed packet's offsets lie inside it, and rewriting addresses and ports of a packet whose
// checksums held keeps them holding (the kernel would drop it otherwise), with the ports and
// addresses reading back as written.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "tun/packet.hpp"

using namespace vlm::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  auto p = tun::parse(bytes);
  if (!p) return 0;
  FUZZ_CHECK(p->length <= size);
  FUZZ_CHECK(p->transportOffset < p->payloadOffset);
  FUZZ_CHECK(p->payloadOffset <= p->length);
  FUZZ_CHECK(p->protocol == tun::kTcp || p->protocol == tun::kUdp);
  FUZZ_CHECK(p->src.v6 == p->dst.v6);
  const bool valid = tun::checksumsValid(bytes, *p);
  IpAddr a = p->dst, b = p->src;
  a.bytes[p->src.v6 ? 15 : 3] ^= 0x5a;
  tun::rewrite(bytes, *p, a, 12345, b, 443);
  auto q = tun::parse(bytes);
  FUZZ_CHECK(q.has_value());
  FUZZ_CHECK(q->src == a && q->dst == b && q->srcPort == 12345 && q->dstPort == 443);
  if (valid) FUZZ_CHECK(tun::checksumsValid(bytes, *q));
  // A reply built for the flow parses back to it.
  std::span<const uint8_t> payload(bytes.data() + q->payloadOffset, q->length - q->payloadOffset);
  auto reply = tun::buildUdp(q->dst, q->dstPort, q->src, q->srcPort, payload);
  auto r = tun::parse(reply);
  FUZZ_CHECK(r.has_value());
  FUZZ_CHECK(r->src == q->dst && r->srcPort == q->dstPort && r->length == reply.size());
  FUZZ_CHECK(tun::checksumsValid(reply, *r));
  return 0;
}
