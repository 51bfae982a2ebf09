#include "net/socket_mark.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace vlm::core {
namespace {
std::atomic<uint32_t> gMark{0};
}

void setOutboundMark(uint32_t mark) { gMark = mark; }
uint32_t outboundMark() { return gMark; }

std::error_code markSocket(int fd) {
  const uint32_t mark = gMark;
  if (mark == 0) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return std::error_code(errno, std::system_category());
  return {};
}

}  // namespace vlm::core
