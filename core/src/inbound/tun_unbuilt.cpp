#include "inbound/tun.hpp"

#include <fmt/format.h>

#include "platform/platform.hpp"

// The TUN inbound where this core carries no TUN driver (see tun/unbuilt.cpp).
namespace vlm::core {

std::expected<std::unique_ptr<TunServer>, std::string> startTun(Service&, const TunInbound& in) {
  return std::unexpected(fmt::format("start inbound/tun[{}]: {}", in.tag, platform::tunUnavailable().value_or("no TUN driver")));
}

}  // namespace vlm::core
