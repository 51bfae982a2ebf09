/*
 * Translates between SOCKS5 wire bytes and destinations. Greeting and request parsers start from
 * the first byte each time, so a caller adds input and calls again while they report NeedMore,
 * then drops the used bytes. Requests and datagram headers share parseAddress, and each then
 * applies its own rules to the destination, such as whether port 0 is allowed. The encoders build
 * the matching replies and headers.
 */
#include "inbound/socks5.hpp"

#include <algorithm>
#include <string>

namespace vlm::core::socks5 {

Greeting parseGreeting(std::span<const uint8_t> in) {
  Greeting g;
  if (in.size() < 2) return g;
  if (in[0] != 0x05 || in[1] == 0) {
    g.status = Status::Bad;
    return g;
  }
  // The second byte counts the methods that follow: 05 01 00 has n = 1, so used is 3 and "no
  // authentication" is offered.
  const size_t n = in[1];
  if (in.size() < 2 + n) return g;
  g.status = Status::Done;
  g.used = 2 + n;
  g.noAuthOffered = std::find(in.begin() + 2, in.begin() + 2 + static_cast<long>(n), uint8_t{0x00}) != in.begin() + 2 + static_cast<long>(n);
  return g;
}

namespace {

// ATYP ADDR PORT at `at`, as requests and datagram headers carry it.
struct Address {
  Status status = Status::NeedMore;
  size_t end = 0;  // just past the port
  std::optional<Destination> destination;  // unset when the bytes name nothing usable
  std::optional<uint8_t> failureReply;
};

// Every length is checked before the bytes behind it are read. Done only says that the field is
// complete; a name that makeDestination turns down leaves destination unset, and callers must test
// for that.
Address parseAddress(std::span<const uint8_t> in, size_t at) {
  Address a;
  if (in.size() <= at) return a;
  size_t addrLen = 0;
  switch (in[at]) {
    case 0x01: addrLen = 4; break;
    case 0x04: addrLen = 16; break;
    case 0x03:
      if (in.size() < at + 2) return a;
      // A name has its own length byte, counted in addrLen. With at = 3 and a three-letter name,
      // addrLen is 4 and end is 3 + 1 + 4 + 2 = 10.
      addrLen = 1 + size_t{in[at + 1]};
      if (in[at + 1] == 0) {
        a.status = Status::Bad;
        a.failureReply = reply::kGeneralFailure;
        return a;
      }
      break;
    default:
      a.status = Status::Bad;
      a.failureReply = reply::kAddressTypeNotSupported;
      return a;
  }
  if (in.size() < at + 1 + addrLen + 2) return a;
  a.end = at + 1 + addrLen + 2;
  // The port is big-endian: 01 BB gives 443.
  const uint16_t port = static_cast<uint16_t>((in[a.end - 2] << 8) | in[a.end - 1]);
  if (in[at] == 0x03) {
    a.destination = makeDestination(std::string(reinterpret_cast<const char*>(in.data() + at + 2), in[at + 1]), port);
  } else {
    IpAddr ip;
    ip.v6 = in[at] == 0x04;
    std::copy_n(in.begin() + static_cast<long>(at) + 1, addrLen, ip.bytes.begin());
    a.destination = Destination{.ip = ip, .port = port};
  }
  a.status = Status::Done;
  return a;
}

// Needs a destination with either a name or an address set. The length of a name goes out as one
// byte, so it must not exceed 255 bytes.
void putAddress(std::vector<uint8_t>& out, const Destination& d) {
  if (d.isName()) {
    out.push_back(0x03);
    out.push_back(static_cast<uint8_t>(d.name.size()));
    out.insert(out.end(), d.name.begin(), d.name.end());
  } else if (d.ip->v6) {
    out.push_back(0x04);
    out.insert(out.end(), d.ip->bytes.begin(), d.ip->bytes.end());
  } else {
    out.push_back(0x01);
    out.insert(out.end(), d.ip->bytes.begin(), d.ip->bytes.begin() + 4);
  }
  out.push_back(static_cast<uint8_t>(d.port >> 8));
  out.push_back(static_cast<uint8_t>(d.port));
}

}  // namespace

Request parseRequest(std::span<const uint8_t> in) {
  Request r;
  if (in.size() < 4) return r;
  if (in[0] != 0x05) {
    r.status = Status::Bad;  // not SOCKS5 at all: no reply can be understood
    return r;
  }
  // The address is parsed before the command is judged, so an unsupported command is refused only
  // once the whole request has arrived, and a bad address type is reported first.
  const Address a = parseAddress(in, 3);
  if (a.status == Status::NeedMore) return r;
  if (a.status == Status::Bad) {
    r.status = Status::Bad;
    r.failureReply = a.failureReply;
    return r;
  }
  r.used = a.end;
  r.command = in[1];
  if (r.command != kConnect && r.command != kUdpAssociate) {
    r.status = Status::Bad;
    r.failureReply = reply::kCommandNotSupported;
    return r;
  }
  // An association names where its datagrams will come from, which the client may not know
  // yet: 0.0.0.0:0 is the usual answer.
  if (!a.destination || (r.command == kConnect && a.destination->port == 0)) {
    r.status = Status::Bad;
    r.failureReply = reply::kGeneralFailure;
    return r;
  }
  r.destination = *a.destination;
  r.status = Status::Done;
  return r;
}

// A header cut short comes back from parseAddress as NeedMore and is returned as Bad, since no
// more of a datagram will follow. The fragment number is passed on unchecked, leaving that
// decision to the caller.
UdpHeader parseUdpHeader(std::span<const uint8_t> datagram) {
  UdpHeader h;
  if (datagram.size() < 4 || datagram[0] != 0 || datagram[1] != 0) return h;
  const Address a = parseAddress(datagram, 3);
  if (a.status != Status::Done || !a.destination || a.destination->port == 0) return h;
  h.status = Status::Done;
  h.used = a.end;
  h.fragment = datagram[2];
  h.destination = *a.destination;
  return h;
}

std::vector<uint8_t> encodeUdpHeader(const Destination& from) {
  std::vector<uint8_t> out{0x00, 0x00, 0x00};
  putAddress(out, from);
  return out;
}

// With the defaults, success is the ten bytes 05 00 00 01 00 00 00 00 00 00; an IPv6 bound address
// makes it 22.
std::vector<uint8_t> encodeReply(uint8_t code, const std::optional<IpAddr>& bound, uint16_t port) {
  std::vector<uint8_t> out{0x05, code, 0x00};
  if (bound && bound->v6) {
    out.push_back(0x04);
    out.insert(out.end(), bound->bytes.begin(), bound->bytes.end());
  } else {
    out.push_back(0x01);
    if (bound) {
      out.insert(out.end(), bound->bytes.begin(), bound->bytes.begin() + 4);
    } else {
      out.insert(out.end(), 4, 0);
    }
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

}  // namespace vlm::core::socks5
