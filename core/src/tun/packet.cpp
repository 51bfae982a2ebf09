/*
 * Parses, readdresses, verifies and builds raw IPv4 and IPv6 packets carrying TCP or UDP. parse
 * checks every length against the buffer and records offsets; rewrite and checksumsValid index by
 * those offsets without checking again, so they need a Packet parsed from the same bytes. rewrite
 * corrects checksums from the changed words alone, while checksumsValid and buildUdp sum the whole
 * data. No state is kept between calls.
 */
#include "tun/packet.hpp"

#include <cstring>

namespace vlm::core::tun {
namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// One's-complement sum of 16-bit big-endian words, not yet folded.
uint64_t sum(const uint8_t* p, size_t n) {
  uint64_t s = 0;
  for (; n >= 2; p += 2, n -= 2) s += be16(p);
  // An odd last byte counts as the high half of a word padded with zero: 12 34 56 sums as 0x1234 +
  // 0x5600 = 0x6834.
  if (n) s += static_cast<uint64_t>(p[0]) << 8;
  return s;
}

// Adds the carries back into the low 16 bits until none is left. One pass may not do: 0x1ffff
// gives 0x10000, which then gives 1.
uint16_t fold(uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

size_t addrLen(const IpAddr& a) { return a.v6 ? 16 : 4; }

// RFC 1624: HC' = ~(~HC + ~m + m') over every changed word.
uint16_t adjust(uint16_t check, const uint8_t* before, const uint8_t* after, size_t n) {
  // n must be even. If check is 0x1234 and a word goes from 1 to 3, the sum is 0xedcb + 0xfffe + 3
  // = 0x1edcc, folded 0xedcd, and the new check is 0x1232.
  uint64_t s = static_cast<uint16_t>(~check);
  for (size_t i = 0; i < n; i += 2) {
    // The cast drops the high bits that ~ sets after promotion to int; they would spoil the 64-bit
    // sum.
    s += static_cast<uint16_t>(~be16(before + i));
    s += be16(after + i);
  }
  return static_cast<uint16_t>(~fold(s));
}

}  // namespace

std::optional<Packet> parse(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  Packet p;
  const uint8_t version = b[0] >> 4;
  size_t header = 0;
  if (version == 4) {
    if (b.size() < 20) return std::nullopt;
    // The low four bits count 32-bit words: 5 means 20 bytes, 15 means 60 with options.
    header = static_cast<size_t>(b[0] & 0x0f) * 4;
    p.length = be16(&b[2]);
    if (header < 20 || p.length < header || p.length > b.size()) return std::nullopt;
    // Fragments carry no whole transport header; they are not for us.
    if ((be16(&b[6]) & 0x3fff) != 0) return std::nullopt;
    p.protocol = b[9];
    p.src.v6 = p.dst.v6 = false;
    std::memcpy(p.src.bytes.data(), &b[12], 4);
    std::memcpy(p.dst.bytes.data(), &b[16], 4);
  } else if (version == 6) {
    if (b.size() < 40) return std::nullopt;
    header = 40;
    p.length = 40 + static_cast<size_t>(be16(&b[4]));
    if (p.length > b.size()) return std::nullopt;
    // Only a transport header directly behind the fixed header is accepted; a packet with
    // extension headers has another number here and is refused below.
    p.protocol = b[6];
    p.src.v6 = p.dst.v6 = true;
    std::memcpy(p.src.bytes.data(), &b[8], 16);
    std::memcpy(p.dst.bytes.data(), &b[24], 16);
  } else {
    return std::nullopt;
  }
  p.transportOffset = header;
  const size_t left = p.length - header;
  if (p.protocol == kTcp) {
    if (left < 20) return std::nullopt;
    const size_t tcpHeader = static_cast<size_t>(b[header + 12] >> 4) * 4;
    if (tcpHeader < 20 || tcpHeader > left) return std::nullopt;
    p.tcpFlags = b[header + 13];
    p.payloadOffset = header + tcpHeader;
  } else if (p.protocol == kUdp) {
    if (left < 8) return std::nullopt;
    const size_t udpLength = be16(&b[header + 4]);
    if (udpLength < 8 || udpLength > left) return std::nullopt;
    p.payloadOffset = header + 8;
    p.length = header + udpLength;  // anything after the datagram is padding
  } else {
    return std::nullopt;
  }
  p.srcPort = be16(&b[header]);
  p.dstPort = be16(&b[header + 2]);
  return p;
}

// The new addresses must be of the packet's own family, which sets the sizes and offsets. p is not
// updated and still holds the old addresses, so parse again before passing the result to
// checksumsValid.
void rewrite(std::span<uint8_t> b, const Packet& p, const IpAddr& src, uint16_t srcPort, const IpAddr& dst, uint16_t dstPort) {
  const size_t n = addrLen(p.src);
  const size_t srcAt = p.src.v6 ? 8 : 12;
  const size_t dstAt = p.src.v6 ? 24 : 16;
  // Room for two IPv6 addresses and two ports, 16 + 16 + 4; IPv4 uses 12 bytes of it.
  uint8_t before[36], after[36];
  std::memcpy(before, &b[srcAt], n);
  std::memcpy(before + n, &b[dstAt], n);
  std::memcpy(before + 2 * n, &b[p.transportOffset], 4);
  std::memcpy(&b[srcAt], src.bytes.data(), n);
  std::memcpy(&b[dstAt], dst.bytes.data(), n);
  put16(&b[p.transportOffset], srcPort);
  put16(&b[p.transportOffset + 2], dstPort);
  std::memcpy(after, &b[srcAt], n);
  std::memcpy(after + n, &b[dstAt], n);
  std::memcpy(after + 2 * n, &b[p.transportOffset], 4);
  // The IPv4 header checksum covers the addresses but not the ports, hence 2 * n. IPv6 has no
  // header checksum.
  if (!p.src.v6) put16(&b[10], adjust(be16(&b[10]), before, after, 2 * n));
  const size_t checkAt = p.transportOffset + (p.protocol == kTcp ? 16 : 6);
  const uint16_t check = be16(&b[checkAt]);
  // An IPv4 UDP checksum of zero means none was computed: it stays so.
  if (p.protocol == kUdp && !p.src.v6 && check == 0) return;
  // The transport checksum includes the addresses through its pseudo-header, so it changes for
  // them as well as for the ports.
  uint16_t updated = adjust(check, before, after, 2 * n + 4);
  // In one's complement 0xffff equals zero, and zero is reserved in UDP for "no checksum".
  if (p.protocol == kUdp && updated == 0) updated = 0xffff;
  put16(&b[checkAt], updated);
}

// The stored checksum is summed along with the data it covers, so an intact packet folds to
// 0xffff.
bool checksumsValid(std::span<const uint8_t> b, const Packet& p) {
  const size_t n = addrLen(p.src);
  if (!p.src.v6 && fold(sum(b.data(), p.transportOffset)) != 0xffff) return false;
  const size_t checkAt = p.transportOffset + (p.protocol == kTcp ? 16 : 6);
  if (p.protocol == kUdp && !p.src.v6 && be16(&b[checkAt]) == 0) return true;
  const size_t segment = p.length - p.transportOffset;
  const uint64_t s = sum(p.src.bytes.data(), n) + sum(p.dst.bytes.data(), n) + p.protocol + segment + sum(&b[p.transportOffset], segment);
  return fold(s) == 0xffff;
}

// src decides the family and dst must match it. A payload over the limit gives an empty vector.
std::vector<uint8_t> buildUdp(const IpAddr& src, uint16_t srcPort, const IpAddr& dst, uint16_t dstPort,
                              std::span<const uint8_t> payload) {
  if (payload.size() > kMaxUdpPayload) return {};
  const size_t header = src.v6 ? 40 : 20;
  const size_t udpLength = 8 + payload.size();
  // The vector starts zeroed: header fields not set below stay zero, and both checksum fields must
  // be zero while they are summed.
  std::vector<uint8_t> b(header + udpLength);
  const size_t n = addrLen(src);
  if (src.v6) {
    b[0] = 0x60;
    put16(&b[4], static_cast<uint16_t>(udpLength));
    b[6] = kUdp;
    b[7] = 64;
    std::memcpy(&b[8], src.bytes.data(), 16);
    std::memcpy(&b[24], dst.bytes.data(), 16);
  } else {
    b[0] = 0x45;
    put16(&b[2], static_cast<uint16_t>(header + udpLength));
    b[6] = 0x40;  // don't fragment
    b[8] = 64;
    b[9] = kUdp;
    std::memcpy(&b[12], src.bytes.data(), 4);
    std::memcpy(&b[16], dst.bytes.data(), 4);
    // Comes last in the IPv4 header, once every other field is in place.
    put16(&b[10], static_cast<uint16_t>(~fold(sum(b.data(), 20))));
  }
  uint8_t* u = &b[header];
  put16(u, srcPort);
  put16(u + 2, dstPort);
  put16(u + 4, static_cast<uint16_t>(udpLength));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  uint64_t s = sum(src.bytes.data(), n) + sum(dst.bytes.data(), n) + kUdp + udpLength + sum(u, udpLength);
  uint16_t check = static_cast<uint16_t>(~fold(s));
  if (check == 0) check = 0xffff;
  put16(u + 6, check);
  return b;
}

}  // namespace vlm::core::tun
