/*
 * Keeps the process-wide mark and own networks, and applies both to a socket through
 * prepareOutbound.
 */
#include "net/socket_mark.hpp"

#include <atomic>
#include <mutex>

#include "platform/platform.hpp"

namespace vlm::core {
namespace {
std::atomic<uint32_t> gMark{0};
std::mutex gNetworksLock;
// Empty until setOwnNetworks runs, so no destination is refused before that. Reads and writes hold
// gNetworksLock.
IpSet gNetworks;

}  // namespace

void setOutboundMark(uint32_t mark) { gMark = mark; }
uint32_t outboundMark() { return gMark; }

void setOwnNetworks(IpSet networks) {
  std::lock_guard lock(gNetworksLock);
  gNetworks = std::move(networks);
}

bool inOwnNetwork(const IpAddr& ip) {
  const IpAddr a = ip.unmapped();
  std::lock_guard lock(gNetworksLock);
  return gNetworks.contains(a);
}

std::error_code prepareOutbound(platform::Socket fd, const IpAddr& to) {
  // Checked before marking, so a refused destination leaves the socket untouched.
  if (inOwnNetwork(to)) return std::make_error_code(std::errc::network_unreachable);
  const uint32_t mark = gMark;
  if (mark == 0) return {};
  return platform::setMark(fd, mark);
}

}  // namespace vlm::core
