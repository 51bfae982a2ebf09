// The VLESS wire format, version 0: TCP, and UDP with each datagram framed by a 2-byte
// big-endian length. The request header goes in front of the
// first payload; the response header (version, add-ons) is stripped from the first bytes the
// server sends, possibly spread over several reads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "config/config.hpp"
#include "net/address.hpp"

namespace vlm::core::vless {

enum class Command : uint8_t { Tcp = 1, Udp = 2 };

std::vector<uint8_t> encodeRequest(const Uuid& id, const Destination& d, Command command = Command::Tcp);

// Feeds the server's first bytes until the header has passed.
class ResponseHeader {
 public:
  enum class Status { NeedMore, Done, Bad };
  // Consumes header bytes from `in`; `used` tells how many belonged to the header. Once Done,
  // the rest of `in` is payload.
  Status feed(std::span<const uint8_t> in, size_t& used);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Version, AddonsLength, Addons, Done };
  State state_ = State::Version;
  size_t addonsLeft_ = 0;
};

}  // namespace vlm::core::vless
