/*
 * Encodes and parses the length-prefixed frames for TCP streams and UDP datagrams, and splits and
 * rejoins UDP packets. The TCP parsers keep no state: on NeedMore the caller passes the same bytes
 * again with more behind them, and `consumed` counts only once the state is Done. A datagram
 * arrives whole, so there a short field is an error. The Reassembler is the one part that
 * remembers anything between calls, and it relies on the fragment numbers parseUdpMessage() has
 * checked.
 */
#include "quic/wire.hpp"

#include "tls13/crypto.hpp"

namespace vlm::core::quic {

// The top two bits of the first byte say whether 1, 2, 4 or 8 bytes are used: 0x401 becomes 0x44
// 0x01. `v` must be below 2^62, or its high bits would run into that marker.
void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < (1u << 6)) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 14)) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 30)) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
  } else {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
  }
}

std::optional<Varint> getVarint(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  // A first byte of 0x44 has top bits 01, so the length is 1 << 1 = 2.
  const size_t len = size_t{1} << (in[0] >> 6);
  if (in.size() < len) return std::nullopt;
  uint64_t v = in[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | in[i];
  return Varint{v, len};
}

namespace {

// A varint length followed by that many bytes, at most `limit`.
enum class Field { NeedMore, Bad, Done };
// `pos` moves only on Done. A null `out` skips the bytes, as for padding.
Field lengthPrefixed(std::span<const uint8_t> in, size_t& pos, size_t limit, std::string* out) {
  auto n = getVarint(in.subspan(pos));
  if (!n) return Field::NeedMore;
  // Checked before asking whether the bytes are there, so an oversized length fails at once
  // instead of making the caller buffer for it.
  if (n->value > limit) return Field::Bad;
  // Cannot wrap: getVarint() has already found n->length bytes after `pos`.
  if (in.size() - pos - n->length < n->value) return Field::NeedMore;
  const auto* p = in.data() + pos + n->length;
  if (out) out->assign(reinterpret_cast<const char*>(p), n->value);
  pos += n->length + n->value;
  return Field::Done;
}

// Both TCP frames end the same way: a text, then padding. `text` stays empty unless Done.
Field textThenPadding(std::span<const uint8_t> in, size_t& pos, size_t textLimit, std::string& text) {
  Field f = lengthPrefixed(in, pos, textLimit, &text);
  if (f == Field::Done) f = lengthPrefixed(in, pos, kMaxPaddingLength, nullptr);
  // The text may be complete while its padding is still on the way; clearing it keeps a half-read
  // frame from showing one.
  if (f != Field::Done) text.clear();
  return f;
}

void putPadding(std::vector<uint8_t>& out, size_t n) {
  putVarint(out, n);
  const std::string text = paddingText(n);
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

size_t randomPaddingLength(PaddingRange r) {
  uint32_t v = 0;
  tls13::randomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  // r.max must be above r.min, or the modulo divides by zero. {64, 512} gives 64 + v % 448, that
  // is 64 to 511.
  return r.min + v % (r.max - r.min);
}

std::string paddingText(size_t n) {
  // Padding only hides lengths; its bytes are printable like the public client's own.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out(n, '\0');
  tls13::randomBytes({reinterpret_cast<uint8_t*>(out.data()), n});
  // The cast keeps the index from going negative where char is signed; the - 1 leaves out the
  // terminating NUL.
  for (auto& ch : out) ch = kAlphabet[static_cast<unsigned char>(ch) % (sizeof kAlphabet - 1)];
  return out;
}

std::vector<uint8_t> encodeTcpRequest(std::string_view address, size_t paddingLength) {
  std::vector<uint8_t> out;
  out.reserve(16 + address.size() + paddingLength);
  putVarint(out, kTcpRequestType);
  putVarint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  putPadding(out, paddingLength);
  return out;
}

TcpResponse parseTcpResponse(std::span<const uint8_t> in) {
  TcpResponse r;
  if (in.empty()) return r;
  // The status byte is 0 for accepted and 1 for refused; other values are malformed.
  if (in[0] > 1) {
    r.state = TcpResponse::State::Bad;
    return r;
  }
  size_t pos = 1;
  switch (textThenPadding(in, pos, kMaxMessageLength, r.message)) {
    case Field::NeedMore:
      return r;
    case Field::Bad:
      r.state = TcpResponse::State::Bad;
      return r;
    case Field::Done:
      break;
  }
  r.state = TcpResponse::State::Done;
  // A refusal is a well-formed response too: Done with `ok` false and the server's text in
  // `message`.
  r.ok = in[0] == 0;
  r.consumed = pos;
  return r;
}

TcpRequest parseTcpRequest(std::span<const uint8_t> in) {
  TcpRequest r;
  auto type = getVarint(in);
  if (!type) return r;
  if (type->value != kTcpRequestType) {
    r.state = TcpRequest::State::Bad;
    return r;
  }
  size_t pos = type->length;
  switch (textThenPadding(in, pos, kMaxAddressLength, r.address)) {
    case Field::NeedMore:
      return r;
    case Field::Bad:
      r.state = TcpRequest::State::Bad;
      return r;
    case Field::Done:
      break;
  }
  r.state = TcpRequest::State::Done;
  r.consumed = pos;
  return r;
}

std::optional<UdpMessage> parseUdpMessage(std::span<const uint8_t> in) {
  if (in.size() < 8) return std::nullopt;
  UdpMessage m;
  // Fixed header, big-endian: session in bytes 0 to 3, packet id in 4 and 5, then fragment id and
  // fragment count.
  m.session = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
  m.packet = static_cast<uint16_t>((in[4] << 8) | in[5]);
  m.fragment = in[6];
  m.fragments = in[7];
  if (m.fragments == 0 || m.fragment >= m.fragments) return std::nullopt;
  size_t pos = 8;
  if (lengthPrefixed(in, pos, kMaxAddressLength, &m.address) != Field::Done) return std::nullopt;
  m.payload = in.subspan(pos);
  return m;
}

std::vector<std::vector<uint8_t>> encodeUdpMessages(uint32_t session, uint16_t packet, std::string_view address,
                                                    std::span<const uint8_t> payload, size_t maxSize) {
  std::vector<uint8_t> head;
  for (int i = 3; i >= 0; --i) head.push_back(static_cast<uint8_t>(session >> (8 * i)));
  head.push_back(static_cast<uint8_t>(packet >> 8));
  head.push_back(static_cast<uint8_t>(packet));
  // Placeholders for fragment id and count, overwritten at offsets 6 and 7 in each copy below.
  head.push_back(0);
  head.push_back(1);
  putVarint(head, address.size());
  head.insert(head.end(), address.begin(), address.end());
  if (head.size() >= maxSize) return {};
  const size_t room = maxSize - head.size();
  // An empty payload still needs one message, since an empty UDP packet is valid.
  const size_t count = payload.empty() ? 1 : (payload.size() + room - 1) / room;
  if (count > 255) return {};
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < count; ++i) {
    auto m = head;
    m[6] = static_cast<uint8_t>(i);
    m[7] = static_cast<uint8_t>(count);
    auto part = payload.subspan(i * room, std::min(room, payload.size() - i * room));
    m.insert(m.end(), part.begin(), part.end());
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<std::vector<uint8_t>> Reassembler::add(const UdpMessage& m) {
  // Does not touch the fragments held, so a packet in progress survives a whole one arriving in
  // between.
  if (m.fragments == 1) {
    if (m.payload.size() > kMaxPacket) return std::nullopt;
    return std::vector<uint8_t>(m.payload.begin(), m.payload.end());
  }
  // After a packet is finished or dropped `frags_` is empty, so its size matches no fragment count
  // and the next fragment starts afresh, even under the same packet id.
  if (packet_ != m.packet || frags_.size() != m.fragments) {
    packet_ = m.packet;
    frags_.assign(m.fragments, {});
    got_ = 0;
    bytes_ = 0;
  }
  auto& slot = frags_[m.fragment];
  // An empty slot means "not received yet". Duplicates and empty fragments are therefore ignored,
  // and `got_` counts each slot once.
  if (!slot.empty() || m.payload.empty()) return std::nullopt;
  if (bytes_ + m.payload.size() > kMaxPacket) {
    frags_.clear();
    return std::nullopt;
  }
  slot.assign(m.payload.begin(), m.payload.end());
  bytes_ += slot.size();
  if (++got_ < frags_.size()) return std::nullopt;
  std::vector<uint8_t> whole;
  whole.reserve(bytes_);
  for (auto& f : frags_) whole.insert(whole.end(), f.begin(), f.end());
  frags_.clear();
  return whole;
}

}  // namespace vlm::core::quic
