// SOCKS5 (RFC 1928) without authentication, as pure functions over the bytes received so far:
// each parser says whether it needs more, is done (and how many bytes it used) or the input is
// malformed (with the reply code to send, if the protocol allows one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/address.hpp"

namespace vlm::core::socks5 {

enum class Status { NeedMore, Done, Bad };

namespace reply {
inline constexpr uint8_t kSucceeded = 0x00;
inline constexpr uint8_t kGeneralFailure = 0x01;
inline constexpr uint8_t kNotAllowed = 0x02;
inline constexpr uint8_t kNetworkUnreachable = 0x03;
inline constexpr uint8_t kHostUnreachable = 0x04;
inline constexpr uint8_t kConnectionRefused = 0x05;
inline constexpr uint8_t kCommandNotSupported = 0x07;
inline constexpr uint8_t kAddressTypeNotSupported = 0x08;
}  // namespace reply

struct Greeting {
  Status status = Status::NeedMore;
  size_t used = 0;
  bool noAuthOffered = false;  // when false, answer 05 FF and close
};
Greeting parseGreeting(std::span<const uint8_t> in);

inline constexpr uint8_t kConnect = 0x01;
inline constexpr uint8_t kUdpAssociate = 0x03;

struct Request {
  Status status = Status::NeedMore;
  size_t used = 0;
  uint8_t command = 0;  // kConnect or kUdpAssociate
  // CONNECT: where to. UDP ASSOCIATE: where the client will send from, as far as it knows
  // (often 0.0.0.0:0).
  Destination destination;
  std::optional<uint8_t> failureReply;  // for Bad: the reply code to send before closing
};
Request parseRequest(std::span<const uint8_t> in);

// The header before each datagram of a UDP association: 00 00 FRAG ATYP DST.ADDR DST.PORT.
// Done with the destination and where the payload starts, or Bad; never NeedMore (a
// datagram is whole).
struct UdpHeader {
  Status status = Status::Bad;
  size_t used = 0;
  uint8_t fragment = 0;
  Destination destination;
};
UdpHeader parseUdpHeader(std::span<const uint8_t> datagram);
// The header for an answer that came from `from` (a name stays a name).
std::vector<uint8_t> encodeUdpHeader(const Destination& from);

// 05 REP 00 ATYP BND.ADDR BND.PORT; the bound address defaults to 0.0.0.0:0.
std::vector<uint8_t> encodeReply(uint8_t code, const std::optional<IpAddr>& bound = std::nullopt, uint16_t port = 0);

}  // namespace vlm::core::socks5
