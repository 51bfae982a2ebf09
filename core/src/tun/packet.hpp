// IP packets as the TUN interface carries them (no link header): parsing of IPv4 and IPv6
// with TCP or UDP, in-place address and port rewriting with checksums kept right, and
// building of UDP packets (payload at most 65487 bytes, which fits either family; longer gives
// an empty result). Pure functions over bytes from outside: every length is checked
// against the buffer, nothing is read past it, and anything not understood is refused
// (fragments, IPv6 extension headers, bad lengths).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "net/address.hpp"

namespace vlm::core::tun {

struct Packet {
  uint8_t protocol = 0;  // 6 TCP, 17 UDP
  IpAddr src, dst;
  uint16_t srcPort = 0, dstPort = 0;
  size_t transportOffset = 0;  // where the TCP or UDP header starts
  size_t payloadOffset = 0;    // where its payload starts
  size_t length = 0;           // the IP packet's own length (the buffer may hold more)
  uint8_t tcpFlags = 0;        // TCP only
};

// One flow's identity as the application sees it: its own address and port, and where it
// sent to. Ordered, to key maps.
struct FlowKey {
  IpAddr src, dst;
  uint16_t srcPort = 0, dstPort = 0;
  bool operator<(const FlowKey& o) const {
    return std::tie(src.v6, src.bytes, dst.bytes, srcPort, dstPort) < std::tie(o.src.v6, o.src.bytes, o.dst.bytes, o.srcPort, o.dstPort);
  }
};

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpAck = 0x10;
constexpr size_t kMaxUdpPayload = 65535 - 40 - 8;

std::optional<Packet> parse(std::span<const uint8_t> bytes);

// Replaces source and destination (addresses of the packet's own family) and fixes the IP
// and transport checksums incrementally.
void rewrite(std::span<uint8_t> bytes, const Packet& p, const IpAddr& src, uint16_t srcPort, const IpAddr& dst, uint16_t dstPort);

// Whether the IPv4 header checksum and the transport checksum hold (an IPv4 UDP checksum of
// zero counts as none). The TUN path never needs this (the kernel checks); tests and fuzzing do.
bool checksumsValid(std::span<const uint8_t> bytes, const Packet& p);

// A whole IPv4 or IPv6 UDP packet (both addresses of one family) with its checksums.
std::vector<uint8_t> buildUdp(const IpAddr& src, uint16_t srcPort, const IpAddr& dst, uint16_t dstPort,
                              std::span<const uint8_t> payload);

}  // namespace vlm::core::tun
