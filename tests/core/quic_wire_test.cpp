// The pieces of Hysteria 2 that need no peer: BLAKE2b-256 (Salamander's mask) against known
// digests across block boundaries, Salamander's round trip and its refusal of short packets,
// and the framing parsers at their edges (truncation, limits, fragments).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "quic/salamander.hpp"
#include "quic/wire.hpp"
#include "util/hex.hpp"

namespace vlm::core::quic {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Blake2b256, MatchesKnownDigests) {
  struct Case {
    size_t length;  // input: i*7 mod 256 for i < length ("abc" for 3)
    const char* digest;
  };
  for (const Case& c : {Case{0, "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
                        Case{3, "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319"},
                        Case{128, "14696d2a98d9f8a280da8b132b1045b345e1033759c6b02fcc4ee885c8ae7c37"},
                        Case{129, "3934215260b1039be9d9d2b073b059bcd50120c327a22af93eb4d98cf821c14c"},
                        Case{300, "91ccce0ba9e15867934e70e07d8d4af1270ec75748be56a3f48f5bc8b6c3967d"}}) {
    std::vector<uint8_t> in = c.length == 3 ? bytes("abc") : std::vector<uint8_t>(c.length);
    if (c.length != 3) {
      for (size_t i = 0; i < c.length; ++i) in[i] = uint8_t(i * 7);
    }
    EXPECT_EQ(toHex(blake2b256(in)), c.digest) << c.length;
  }
}

TEST(Salamander, MasksWithTheKeyAndSaltAndUnmasks) {
  Salamander s("secret");
  const auto packet = bytes("a QUIC packet, longer than the 32-byte mask so it repeats");
  std::vector<uint8_t> wire;
  s.obfuscate(packet, wire);
  ASSERT_EQ(wire.size(), packet.size() + Salamander::kSaltLen);
  // The mask is BLAKE2b-256(key || salt): check the first byte by hand.
  std::vector<uint8_t> keySalt = bytes("secret");
  keySalt.insert(keySalt.end(), wire.begin(), wire.begin() + 8);
  EXPECT_EQ(wire[8], packet[0] ^ blake2b256(keySalt)[0]);
  auto copy = wire;
  auto back = s.deobfuscate(copy);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), packet);
  // Another password yields other bytes; a packet with nothing after its salt is refused.
  auto other = wire;
  auto wrong = Salamander("secreT").deobfuscate(other);
  EXPECT_NE(std::vector<uint8_t>(wrong.begin(), wrong.end()), packet);
  std::vector<uint8_t> saltOnly(8, 1);
  EXPECT_TRUE(s.deobfuscate(saltOnly).empty());
}

TEST(Hy2Wire, VarintsAtTheirWidthBoundaries) {
  for (uint64_t v : {0ull, 63ull, 64ull, 16383ull, 16384ull, (1ull << 30) - 1, 1ull << 30, (1ull << 62) - 1}) {
    std::vector<uint8_t> out;
    putVarint(out, v);
    auto got = getVarint(out);
    ASSERT_TRUE(got) << v;
    EXPECT_EQ(got->value, v);
    EXPECT_EQ(got->length, out.size());
    EXPECT_FALSE(getVarint(std::span(out).first(out.size() - 1))) << v;
  }
}

TEST(Hy2Wire, TcpResponse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    TcpResponse::State state;
    bool ok;
    std::string message;
    size_t consumed;
  };
  std::vector<uint8_t> tooLong = {0x01, 0x48, 0x01};  // message length 2049
  std::vector<uint8_t> padTooLong = {0x00, 0x00, 0x50, 0x01};  // padding 4097
  // Exactly at the limits: accepted.
  std::vector<uint8_t> longest = {0x01, 0x48, 0x00};  // message length 2048
  longest.insert(longest.end(), 2048, 'm');
  longest.push_back(0x00);
  std::vector<uint8_t> padLongest = {0x00, 0x00, 0x50, 0x00};  // padding 4096
  padLongest.insert(padLongest.end(), 4096, 'p');
  const Case cases[] = {
      {"ok then data", {0x00, 0x00, 0x02, 'p', 'p', 'D'}, TcpResponse::State::Done, true, "", 5},
      {"refused with reason", {0x01, 0x04, 'n', 'o', 'p', 'e', 0x00}, TcpResponse::State::Done, false, "nope", 7},
      {"cut in the message", {0x01, 0x04, 'n', 'o'}, TcpResponse::State::NeedMore, false, "", 0},
      {"cut before padding", {0x00, 0x00}, TcpResponse::State::NeedMore, false, "", 0},
      {"unknown status", {0x02, 0x00, 0x00}, TcpResponse::State::Bad, false, "", 0},
      {"message over the limit", tooLong, TcpResponse::State::Bad, false, "", 0},
      {"padding over the limit", padTooLong, TcpResponse::State::Bad, false, "", 0},
      {"message at the limit", longest, TcpResponse::State::Done, false, std::string(2048, 'm'), 2052},
      {"padding at the limit", padLongest, TcpResponse::State::Done, true, "", 4100},
  };
  for (const auto& c : cases) {
    auto r = parseTcpResponse(c.in);
    EXPECT_EQ(r.state, c.state) << c.name;
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
  }
}

TEST(Hy2Wire, TcpRequestRoundTrip) {
  auto req = encodeTcpRequest("[2001:db8::1]:443", 100);
  EXPECT_EQ(req[0], 0x44);  // 0x401 as a two-byte varint
  EXPECT_EQ(req[1], 0x01);
  auto r = parseTcpRequest(req);
  EXPECT_EQ(r.state, TcpRequest::State::Done);
  EXPECT_EQ(r.address, "[2001:db8::1]:443");
  EXPECT_EQ(r.consumed, req.size());
}

// A padding of one fixed length would mark every connection; the lengths must spread over the
// whole range and stay inside it, the text printable.
TEST(Hy2Wire, PaddingLengthsSpreadOverTheirRange) {
  for (PaddingRange r : {kAuthPadding, kTcpRequestPadding}) {
    size_t lo = r.max, hi = 0;
    for (int i = 0; i < 400; ++i) {
      const size_t n = randomPaddingLength(r);
      ASSERT_GE(n, r.min);
      ASSERT_LT(n, r.max);
      lo = std::min(lo, n);
      hi = std::max(hi, n);
    }
    const size_t quarter = (r.max - r.min) / 4;
    EXPECT_LT(lo, r.min + quarter);
    EXPECT_GT(hi, r.max - quarter);
  }
  const std::string text = paddingText(3000);
  ASSERT_EQ(text.size(), 3000u);
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  EXPECT_NE(text.find_first_not_of(text[0]), std::string::npos);
}

TEST(Hy2Wire, UdpMessagesSplitAndParse) {
  std::vector<uint8_t> payload(2500);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
  auto parts = encodeUdpMessages(0x01020304, 9, "1.2.3.4:53", payload, 1000);
  ASSERT_EQ(parts.size(), 3u);
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_LE(parts[i].size(), 1000u);
    auto m = parseUdpMessage(parts[i]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->session, 0x01020304u);
    EXPECT_EQ(m->packet, 9);
    EXPECT_EQ(m->fragment, i);
    EXPECT_EQ(m->fragments, 3);
    EXPECT_EQ(m->address, "1.2.3.4:53");
    joined.insert(joined.end(), m->payload.begin(), m->payload.end());
  }
  EXPECT_EQ(joined, payload);
  // No room for even the header, or more than 255 fragments: nothing to send.
  EXPECT_TRUE(encodeUdpMessages(1, 1, "1.2.3.4:53", payload, 18).empty());
  EXPECT_TRUE(encodeUdpMessages(1, 1, "1.2.3.4:53", std::vector<uint8_t>(300 * 2), 20).empty());
  // Malformed: fragment count zero, fragment id past the count, address cut short.
  for (std::vector<uint8_t> bad : {std::vector<uint8_t>{0, 0, 0, 1, 0, 1, 0, 0, 0}, std::vector<uint8_t>{0, 0, 0, 1, 0, 1, 2, 2, 0},
                                   std::vector<uint8_t>{0, 0, 0, 1, 0, 1, 0, 1, 5, 'a'}}) {
    EXPECT_FALSE(parseUdpMessage(bad));
  }
}

TEST(Hy2Wire, ReassemblyKeepsOnePacketOfAtMost64KiB) {
  auto feed = [](Reassembler& r, const std::vector<std::vector<uint8_t>>& parts) {
    std::optional<std::vector<uint8_t>> out;
    for (const auto& p : parts) {
      auto m = parseUdpMessage(p);
      EXPECT_TRUE(m);
      out = r.add(*m);
    }
    return out;
  };
  Reassembler r;
  std::vector<uint8_t> payload(5000, 7);
  auto parts = encodeUdpMessages(1, 1, "1.2.3.4:53", payload, 1200);
  ASSERT_GT(parts.size(), 1u);
  EXPECT_EQ(feed(r, parts), payload);
  // A newer packet's fragment drops the one in progress; the newer one completes.
  auto older = encodeUdpMessages(1, 2, "1.2.3.4:53", payload, 1200);
  auto newer = encodeUdpMessages(1, 3, "1.2.3.4:53", payload, 1200);
  EXPECT_FALSE(r.add(*parseUdpMessage(older[0])));
  EXPECT_EQ(feed(r, newer), payload);
  EXPECT_FALSE(feed(r, {older.begin() + 1, older.end()}));
  // Exactly 65535 bytes is a packet; one byte more never is, however it is split.
  uint16_t id = 4;
  for (size_t size : {size_t(65535), size_t(65536), size_t(255 * 1900)}) {
    auto big = encodeUdpMessages(1, id++, "1.2.3.4:53", std::vector<uint8_t>(size, 1), 2000);
    ASSERT_FALSE(big.empty()) << size;
    auto got = feed(r, big);
    EXPECT_EQ(got.has_value(), size <= Reassembler::kMaxPacket) << size;
  }
}

}  // namespace
}  // namespace vlm::core::quic
