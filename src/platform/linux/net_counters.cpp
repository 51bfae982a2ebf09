/*
 * Produces one traffic record per network interface by joining two kernel sources on the interface
 * name: byte totals parsed from text and flags collected into a map beforehand. Nothing is kept
 * between reads, so the figures are running totals and a rate needs the difference of two reads.
 * An unreadable table fails the read, while missing flags only make an interface look down.
 */
#include "platform/net_counters.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <cstdio>
#include <map>

#include "util/files.hpp"

namespace vlm::platform {
namespace {

// The kernel's 64-bit totals come from /proc/net/dev (the link statistics that getifaddrs
// hands out are 32-bit and wrap); the up and loopback flags come from getifaddrs.
class LinuxNetCounters final : public NetCounterSource {
 public:
  Result<std::vector<InterfaceCounters>> read() override {
    auto table = files::readAll("/proc/net/dev", 1u << 20);
    if (!table) return std::unexpected(table.error());

    std::map<std::string, unsigned> flags;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs may list an interface several times, once for each address, so the flags are
        // merged under its name.
        if (a->ifa_name) flags[a->ifa_name] |= a->ifa_flags;
      }
      freeifaddrs(list);
    }

    std::vector<InterfaceCounters> out;
    std::string_view text = *table;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      // A last line without a newline moves the position to the end, which stops the loop.
      pos = nl == std::string_view::npos ? text.size() : nl + 1;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;  // the two header lines
      std::string_view name = line.substr(0, colon);
      while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
      // Receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes ...
      unsigned long long v[9] = {};
      std::string fields(line.substr(colon + 1));
      // Nine numbers are needed because the ninth is the first transmit column: "1500 10 0 0 0 0 0
      // 0 900" gives 1500 received and 900 sent.
      if (std::sscanf(fields.c_str(), "%llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                      &v[4], &v[5], &v[6], &v[7], &v[8]) != 9) {
        continue;
      }
      InterfaceCounters c;
      c.name = std::string(name);
      unsigned f = flags.count(c.name) ? flags[c.name] : 0;
      InterfaceState state = interfaceStateFromFlags(f);
      c.up = state.up;
      c.operational = state.operational;
      c.loopback = (f & IFF_LOOPBACK) != 0;
      c.received = v[0];
      c.sent = v[8];
      out.push_back(std::move(c));
    }
    return out;
  }
};

}  // namespace

InterfaceState interfaceStateFromFlags(unsigned flags) {
  const bool up = (flags & IFF_UP) != 0;
  // Running counts only together with up, so IFF_RUNNING alone yields false for both.
  return {up, up && (flags & IFF_RUNNING) != 0};
}

NetCounterSource& systemNetCounters() {
  static LinuxNetCounters source;
  return source;
}

}  // namespace vlm::platform
