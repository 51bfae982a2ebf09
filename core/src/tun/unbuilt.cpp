#include "tun/system.hpp"

#include "platform/platform.hpp"

// A system whose TUN driver this core does not carry: configuration checking refuses a TUN
// inbound before anything here is reached, and these answers hold if something still asks.
namespace vlm::core::tun {

bool hasNetAdmin() { return false; }

std::expected<Device, std::string> openDevice(const TunInbound&) {
  return std::unexpected(platform::tunUnavailable().value_or("no TUN driver"));
}

std::expected<void, std::string> installRoutes(const TunInbound&, int) {
  return std::unexpected(platform::tunUnavailable().value_or("no TUN driver"));
}

std::error_code removeRoutes() { return {}; }  // nothing can have been added

void startWatchdog(bool) {}

}  // namespace vlm::core::tun
