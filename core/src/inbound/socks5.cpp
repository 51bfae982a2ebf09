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
  const size_t n = in[1];
  if (in.size() < 2 + n) return g;
  g.status = Status::Done;
  g.used = 2 + n;
  g.noAuthOffered = std::find(in.begin() + 2, in.begin() + 2 + static_cast<long>(n), uint8_t{0x00}) != in.begin() + 2 + static_cast<long>(n);
  return g;
}

Request parseRequest(std::span<const uint8_t> in) {
  Request r;
  if (in.size() < 4) return r;
  if (in[0] != 0x05) {
    r.status = Status::Bad;  // not SOCKS5 at all: no reply can be understood
    return r;
  }
  size_t addrLen = 0;
  switch (in[3]) {
    case 0x01: addrLen = 4; break;
    case 0x04: addrLen = 16; break;
    case 0x03:
      if (in.size() < 5) return r;
      addrLen = 1 + size_t{in[4]};
      if (in[4] == 0) {
        r.status = Status::Bad;
        r.failureReply = reply::kGeneralFailure;
        return r;
      }
      break;
    default:
      r.status = Status::Bad;
      r.failureReply = reply::kAddressTypeNotSupported;
      return r;
  }
  if (in.size() < 4 + addrLen + 2) return r;
  r.used = 4 + addrLen + 2;
  r.command = in[1];
  if (r.command != 0x01) {
    r.status = Status::Bad;
    r.failureReply = reply::kCommandNotSupported;
    return r;
  }
  const uint16_t port = static_cast<uint16_t>((in[4 + addrLen] << 8) | in[5 + addrLen]);
  std::optional<Destination> d;
  if (in[3] == 0x03) {
    d = makeDestination(std::string(reinterpret_cast<const char*>(in.data() + 5), in[4]), port);
  } else {
    IpAddr ip;
    ip.v6 = in[3] == 0x04;
    std::copy_n(in.begin() + 4, addrLen, ip.bytes.begin());
    d = Destination{.ip = ip, .port = port};
  }
  if (!d || port == 0) {
    r.status = Status::Bad;
    r.failureReply = reply::kGeneralFailure;
    return r;
  }
  r.destination = std::move(*d);
  r.status = Status::Done;
  return r;
}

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
