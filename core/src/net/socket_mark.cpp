#include "net/socket_mark.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace vlm::core {
namespace {
std::atomic<uint32_t> gMark{0};
std::mutex gNetworksLock;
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

std::error_code prepareOutbound(int fd, const IpAddr& to) {
  if (inOwnNetwork(to)) return std::make_error_code(std::errc::network_unreachable);
  const uint32_t mark = gMark;
  if (mark == 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return std::error_code(errno, std::system_category());
  return {};
}

}  // namespace vlm::core
