/*
 * Builds rtnetlink requests as raw bytes, sends each over a socket of its own and turns the
 * kernel's answer into an error code. The exported functions fill in an address body themselves or
 * go through routeMessage and ruleMessage, then call send(). Adding and deleting share these
 * builders, so a delete describes a route or rule by the same fields as its add. Nothing is kept
 * between calls.
 */
#include "tun/netlink.hpp"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vlm::core::netlink {
namespace {

// Must run right after the failing call, before another one such as close() can change errno.
std::error_code lastError() { return std::error_code(errno, std::system_category()); }

// One request: netlink header, fixed body, then attributes, each starting on a 4-byte boundary.
// Growing buf_ can move it, so header() is looked up anew each time and no pointer from it may be
// kept across attr().
class Message {
 public:
  Message(uint16_t type, uint16_t flags, const void* body, size_t bodyLen) {
    buf_.resize(NLMSG_SPACE(bodyLen));
    auto* h = header();
    h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodyLen));
    h->nlmsg_type = type;
    // The acknowledgement flag makes the kernel answer success as well; without it send() would
    // wait for its time-out after each request that worked.
    h->nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
    h->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(h), body, bodyLen);
  }
  // Appends at the aligned end of the message. After a 12-byte route body the length is 28, so a
  // 32-bit value starts at 28, takes 8 bytes with its own header and brings the length to 36. The
  // lengths leave out padding, the buffer includes it.
  void attr(uint16_t type, const void* data, size_t len) {
    const size_t at = NLMSG_ALIGN(header()->nlmsg_len);
    buf_.resize(at + RTA_SPACE(len));
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + at);
    rta->rta_type = type;
    rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
    header()->nlmsg_len = static_cast<uint32_t>(at + RTA_LENGTH(len));
  }
  void attr32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }

  std::error_code send() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return lastError();
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::error_code result;
    // The port id stays zero, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, buf_.data(), header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      result = lastError();
    } else {
      alignas(nlmsghdr) char reply[8192];
      const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
      if (n < 0) {
        result = lastError();
      } else {
        auto* h = reinterpret_cast<nlmsghdr*>(reply);
        int len = static_cast<int>(n);
        for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
          // Success arrives as this type too, with error 0. Failures are negative errno values:
          // -17 becomes 17, EEXIST.
          if (h->nlmsg_type == NLMSG_ERROR) {
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            if (e->error != 0) result = std::error_code(-e->error, std::system_category());
            break;
          }
        }
      }
    }
    ::close(fd);
    return result;
  }

 private:
  std::vector<char> buf_;
};

size_t addressBytes(int family) { return family == AF_INET6 ? 16 : 4; }

Message routeMessage(uint16_t type, uint16_t flags, int family, uint32_t table, int ifindex, uint32_t metric) {
  rtmsg r{};
  r.rtm_family = static_cast<uint8_t>(family);
  // A zero-length destination, with no destination attribute, matches every address and so makes
  // this the default route.
  r.rtm_dst_len = 0;
  // The header field has only 8 bits. Table 100 fits; table 1000 is left unspecified here and is
  // carried by the RTA_TABLE attribute, which holds all 32 bits.
  r.rtm_table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  r.rtm_protocol = RTPROT_STATIC;
  r.rtm_scope = ifindex ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  r.rtm_type = ifindex ? RTN_UNICAST : RTN_UNREACHABLE;
  Message m(type, flags, &r, sizeof r);
  m.attr32(RTA_TABLE, table);
  m.attr32(RTA_PRIORITY, metric);
  if (ifindex) m.attr32(RTA_OIF, static_cast<uint32_t>(ifindex));
  return m;
}

Message ruleMessage(uint16_t type, uint16_t flags, int family, uint32_t priority, uint32_t table, uint32_t mark) {
  fib_rule_hdr r{};
  r.family = static_cast<uint8_t>(family);
  r.table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  r.action = FR_ACT_TO_TBL;
  r.flags = FIB_RULE_INVERT;
  Message m(type, flags, &r, sizeof r);
  m.attr32(FRA_PRIORITY, priority);
  m.attr32(FRA_TABLE, table);
  m.attr32(FRA_FWMARK, mark);
  // The full mask compares the whole mark. As the match is inverted, with mark 5 a packet marked 5
  // passes this rule by, while one marked 0 or 7 is looked up in the table.
  m.attr32(FRA_FWMASK, 0xffffffffu);
  return m;
}

}  // namespace

std::error_code addAddress(int ifindex, const IpPrefix& prefix) {
  ifaddrmsg a{};
  a.ifa_family = prefix.address.v6 ? AF_INET6 : AF_INET;
  a.ifa_prefixlen = static_cast<uint8_t>(prefix.length);
  a.ifa_index = static_cast<uint32_t>(ifindex);
  // No duplicate detection: nothing else owns this link, and a tentative address would not
  // take connections for the first seconds.
  a.ifa_flags = prefix.address.v6 ? IFA_F_NODAD : 0;
  // With replace, adding an address that is already there updates it instead of failing with
  // EEXIST.
  Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, &a, sizeof a);
  const size_t n = addressBytes(a.ifa_family);
  // Both attributes carry the same address because there is no separate peer; on a point-to-point
  // link IFA_ADDRESS would name the other end.
  m.attr(IFA_LOCAL, prefix.address.bytes.data(), n);
  m.attr(IFA_ADDRESS, prefix.address.bytes.data(), n);
  return m.send();
}

std::error_code addDefaultRoute(int family, uint32_t table, int ifindex, uint32_t metric) {
  // The exclusive flag makes an existing route an error, so the caller learns that it did not
  // create it.
  return routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, family, table, ifindex, metric).send();
}

std::error_code deleteDefaultRoute(int family, uint32_t table, int ifindex, uint32_t metric) {
  return routeMessage(RTM_DELROUTE, 0, family, table, ifindex, metric).send();
}

std::error_code addRule(int family, uint32_t priority, uint32_t table, uint32_t mark) {
  return ruleMessage(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, family, priority, table, mark).send();
}

std::error_code deleteRule(int family, uint32_t priority, uint32_t table, uint32_t mark) {
  return ruleMessage(RTM_DELRULE, 0, family, priority, table, mark).send();
}

}  // namespace vlm::core::netlink
