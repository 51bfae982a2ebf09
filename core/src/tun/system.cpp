#include "tun/system.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tun/netlink.hpp"

namespace vlm::core::tun {
namespace {

// The unreachable fallback sits far behind the interface's own route.
constexpr uint32_t kStrictMetric = 65535;
constexpr int kFamilies[] = {AF_INET, AF_INET6};

std::string errnoText() { return std::strerror(errno); }

}  // namespace

bool hasNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::expected<Device, std::string> openDevice(const TunInbound& in) {
  Device d;
  d.fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (d.fd < 0) return std::unexpected(fmt::format("open /dev/net/tun: {}", errnoText()));
  auto fail = [&d](std::string why) {
    ::close(d.fd);
    return std::unexpected(std::move(why));
  };
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, in.interfaceName.data(), std::min(in.interfaceName.size(), size_t{IFNAMSIZ - 1}));
  if (::ioctl(d.fd, TUNSETIFF, &ifr) != 0) return fail(fmt::format("create interface {}: {}", in.interfaceName, errnoText()));
  d.ifindex = static_cast<int>(::if_nametoindex(in.interfaceName.c_str()));
  if (d.ifindex == 0) return fail(fmt::format("interface {}: {}", in.interfaceName, errnoText()));
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(fmt::format("socket: {}", errnoText()));
  ifreq req{};
  std::memcpy(req.ifr_name, ifr.ifr_name, IFNAMSIZ);
  req.ifr_mtu = static_cast<int>(in.mtu);
  std::string error;
  if (::ioctl(s, SIOCSIFMTU, &req) != 0) error = fmt::format("set MTU {} on {}: {}", in.mtu, in.interfaceName, errnoText());
  for (const auto& a : in.addresses) {
    if (!error.empty()) break;
    if (auto ec = netlink::addAddress(d.ifindex, a)) {
      error = fmt::format("add address {}/{} to {}: {}", a.address.str(), a.length, in.interfaceName, ec.message());
    }
  }
  if (error.empty()) {
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.ifr_name, ifr.ifr_name, IFNAMSIZ);
    if (::ioctl(s, SIOCGIFFLAGS, &req) == 0) {
      req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
      if (::ioctl(s, SIOCSIFFLAGS, &req) != 0) error = fmt::format("bring {} up: {}", in.interfaceName, errnoText());
    } else {
      error = fmt::format("read flags of {}: {}", in.interfaceName, errnoText());
    }
  }
  ::close(s);
  if (!error.empty()) return fail(std::move(error));
  return d;
}

std::expected<void, std::string> installRoutes(const TunInbound& in, int ifindex) {
  for (int family : kFamilies) {
    const bool has = std::any_of(in.addresses.begin(), in.addresses.end(), [&](const IpPrefix& p) { return p.address.v6 == (family == AF_INET6); });
    const char* name = family == AF_INET6 ? "IPv6" : "IPv4";
    // Fallback first, then the interface route, then the rule that makes both count: at no
    // point does unmarked traffic find the table empty.
    if (in.strictRoute) {
      if (auto ec = netlink::addDefaultRoute(family, kTable, 0, kStrictMetric)) {
        return std::unexpected(fmt::format("add {} unreachable default to table {}: {}", name, kTable, ec.message()));
      }
    }
    if (has) {
      if (auto ec = netlink::addDefaultRoute(family, kTable, ifindex, 0)) {
        return std::unexpected(fmt::format("add {} default route through {} to table {}: {}", name, in.interfaceName, kTable, ec.message()));
      }
    }
    // Without an address of this family and without strict routing the family stays as it is.
    if (has || in.strictRoute) {
      if (auto ec = netlink::addRule(family, kRulePriority, kTable, kMark)) {
        return std::unexpected(fmt::format("add {} rule \"not fwmark {:#x} lookup {}\": {}", name, kMark, kTable, ec.message()));
      }
    }
  }
  return {};
}

std::error_code removeRoutes() {
  std::error_code first;
  auto note = [&first](std::error_code ec) {
    // "Not there" is the normal way each loop ends.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::no_such_process &&
        ec != std::errc::address_family_not_supported && !first) {
      first = ec;
    }
  };
  // Each delete removes one match; a few rounds cover rules left by several killed cores.
  for (int family : kFamilies) {
    std::error_code ec;
    for (int i = 0; i < 16 && !(ec = netlink::deleteRule(family, kRulePriority, kTable, kMark)); ++i) {
    }
    note(ec);
    for (int i = 0; i < 16 && !(ec = netlink::deleteDefaultRoute(family, kTable, 0, kStrictMetric)); ++i) {
    }
    note(ec);
  }
  return first;
}

namespace {

// The guard holds this name (abstract, so one per network namespace) until its cleanup is
// done. A core starting meanwhile waits for it, so an earlier core's guard never removes the
// rules of the next one.
int holdGuardName() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  constexpr char kName[] = "velmora-tun-guard-7290";
  std::memcpy(addr.sun_path + 1, kName, sizeof kName - 1);
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
  for (int i = 0; i < 300; ++i) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    if (errno != EADDRINUSE) break;
    ::usleep(10000);
  }
  ::close(fd);
  return -1;
}

}  // namespace

void startWatchdog(bool keepBlock) {
  const int name = holdGuardName();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (name >= 0) ::close(name);
    return;
  }
  const pid_t pid = ::fork();
  if (pid != 0 && name >= 0) ::close(name);
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid > 0) {
    // The write end stays open, unused, for the core's whole life: its end is the signal.
    ::close(fds[0]);
    return;
  }
  // Child: out of the core's process group so a signal to the group leaves it to clean up,
  // and deaf to the stop signals the core itself answers.
  ::setsid();
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::close(fds[1]);
  const int keep = fds[0];
  for (int fd = 0; fd < 1024; ++fd) {
    if (fd != keep && fd != name) ::close(fd);
  }
  ::prctl(PR_SET_NAME, "vlm-tun-guard");
  char byte;
  while (::read(keep, &byte, 1) < 0 && errno == EINTR) {
  }
  if (!keepBlock) removeRoutes();
  ::_exit(0);
}

}  // namespace vlm::core::tun
