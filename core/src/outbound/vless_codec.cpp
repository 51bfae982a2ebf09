/*
 * Builds the VLESS request header in one go and parses the response header piece by piece, keeping
 * its place between calls so that a header may be split anywhere.
 */
#include "outbound/vless_codec.hpp"

namespace vlm::core::vless {

std::vector<uint8_t> encodeRequest(const Uuid& id, const Destination& d, Command command) {
  std::vector<uint8_t> out;
  // Reserves 278 bytes; the longest header, with a 253-byte name and its length byte, takes 276,
  // so nothing is reallocated.
  out.reserve(1 + 16 + 1 + 1 + 2 + 1 + 256);
  out.push_back(0x00);
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(0x00);  // no add-ons
  out.push_back(static_cast<uint8_t>(command));
  // Big-endian: port 443 is 0x01BB, sent as 0x01 0xBB.
  out.push_back(static_cast<uint8_t>(d.port >> 8));
  out.push_back(static_cast<uint8_t>(d.port));
  if (d.ip && !d.ip->v6) {
    out.push_back(0x01);
    // An IPv4 address fills only the first four bytes of the array.
    out.insert(out.end(), d.ip->bytes.begin(), d.ip->bytes.begin() + 4);
  } else if (d.ip) {
    out.push_back(0x03);
    out.insert(out.end(), d.ip->bytes.begin(), d.ip->bytes.end());
  } else {
    out.push_back(0x02);
    out.push_back(static_cast<uint8_t>(d.name.size()));  // names are at most 253 bytes
    out.insert(out.end(), d.name.begin(), d.name.end());
  }
  return out;
}

ResponseHeader::Status ResponseHeader::feed(std::span<const uint8_t> in, size_t& used) {
  used = 0;
  while (state_ != State::Done && used < in.size()) {
    const uint8_t b = in[used];
    switch (state_) {
      case State::Version:
        if (b != 0x00) return Status::Bad;
        ++used;
        state_ = State::AddonsLength;
        break;
      case State::AddonsLength:
        ++used;
        // With input 00 02 AA BB 48, two add-on bytes are skipped, `used` ends at 4 and 48 is
        // payload. A zero length finishes the header at once.
        addonsLeft_ = b;
        state_ = addonsLeft_ == 0 ? State::Done : State::Addons;
        break;
      case State::Addons: {
        const size_t take = std::min(addonsLeft_, in.size() - used);
        used += take;
        addonsLeft_ -= take;
        if (addonsLeft_ == 0) state_ = State::Done;
        break;
      }
      case State::Done: break;
    }
  }
  return state_ == State::Done ? Status::Done : Status::NeedMore;
}

}  // namespace vlm::core::vless
