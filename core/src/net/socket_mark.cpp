#include "net/socket_mark.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace vlm::core {
namespace {
std::atomic<uint32_t> gMark{0};
std::mutex gNetworksLock;
std::vector<OwnNetwork> gNetworks;

bool within(const IpAddr& ip, const OwnNetwork& n) {
  if (ip.v6 != n.address.v6) return false;
  const int bits = n.length;
  for (int i = 0; i < bits / 8; ++i) {
    if (ip.bytes[size_t(i)] != n.address.bytes[size_t(i)]) return false;
  }
  if (bits % 8 == 0) return true;
  const uint8_t mask = uint8_t(0xff << (8 - bits % 8));
  return (ip.bytes[size_t(bits / 8)] & mask) == (n.address.bytes[size_t(bits / 8)] & mask);
}

IpAddr unmapped(const IpAddr& ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!ip.v6 || !std::equal(std::begin(kMapped), std::end(kMapped), ip.bytes.begin())) return ip;
  IpAddr v4;
  std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
  return v4;
}
}  // namespace

void setOutboundMark(uint32_t mark) { gMark = mark; }
uint32_t outboundMark() { return gMark; }

void setOwnNetworks(std::vector<OwnNetwork> networks) {
  std::lock_guard lock(gNetworksLock);
  gNetworks = std::move(networks);
}

bool inOwnNetwork(const IpAddr& ip) {
  const IpAddr a = unmapped(ip);
  std::lock_guard lock(gNetworksLock);
  for (const auto& n : gNetworks) {
    if (within(a, n)) return true;
  }
  return false;
}

std::error_code prepareOutbound(int fd, const IpAddr& to) {
  if (inOwnNetwork(to)) return std::make_error_code(std::errc::network_unreachable);
  const uint32_t mark = gMark;
  if (mark == 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return std::error_code(errno, std::system_category());
  return {};
}

}  // namespace vlm::core
