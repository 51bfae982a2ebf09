#include "quic/salamander.hpp"

#include <cstring>

#include "tls13/crypto.hpp"

namespace vlm::core::quic {
namespace {

constexpr uint64_t kIv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
                             0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
// Each row is one round's order of message words. Rows 10 and 11 repeat rows 0 and 1, so
// compress() walks twelve rounds without a modulo.
constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Reads little-endian byte by byte, so neither host byte order nor alignment matters.
uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// `counter` is the number of input bytes hashed so far, this block included but its zero padding
// not.
void compress(uint64_t h[8], const uint8_t block[128], uint64_t counter, bool last) {
  uint64_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h[i];
    v[i + 8] = kIv[i];
  }
  v[12] ^= counter;  // the high half of the 128-bit counter stays zero for inputs under 2^64 bytes
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, uint64_t x, uint64_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
  };
  // The first four calls of a round mix the columns of the 4x4 state, the last four its diagonals.
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
}

}  // namespace

std::array<uint8_t, 32> blake2b256(std::span<const uint8_t> data) {
  uint64_t h[8];
  std::memcpy(h, kIv, sizeof h);
  h[0] ^= 0x01010000ULL ^ 32;  // digest length 32, no key, fanout 1, depth 1
  uint8_t block[128];
  size_t off = 0;
  uint64_t counter = 0;
  // Every full block but the last is compressed as it comes; the last (possibly partial or
  // empty) one carries the final flag.
  while (data.size() - off > 128) {
    // Grows before the call because the counter covers the block being compressed. An input of 128
    // bytes skips this loop and becomes the final block; 129 bytes pass once and leave 1.
    counter += 128;
    compress(h, data.data() + off, counter, false);
    off += 128;
  }
  const size_t rest = data.size() - off;
  std::memset(block, 0, sizeof block);
  if (rest) std::memcpy(block, data.data() + off, rest);
  counter += rest;
  compress(h, block, counter, true);
  std::array<uint8_t, 32> out{};
  // Words come out little-endian: out[9] is bits 8 to 15 of h[1].
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(h[i / 8] >> (8 * (i % 8)));
  return out;
}

void Salamander::mask(std::span<const uint8_t> salt, std::span<uint8_t> data) const {
  uint8_t input[512];
  std::vector<uint8_t> big;
  std::span<const uint8_t> in;
  if (key_.size() + salt.size() <= sizeof input) {
    std::memcpy(input, key_.data(), key_.size());
    std::memcpy(input + key_.size(), salt.data(), salt.size());
    in = {input, key_.size() + salt.size()};
  } else {
    big = key_;
    big.insert(big.end(), salt.begin(), salt.end());
    in = big;
  }
  const auto pad = blake2b256(in);
  // The 32-byte pad repeats: data[40] is XORed with pad[8].
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= pad[i % pad.size()];
}

void Salamander::obfuscate(std::span<const uint8_t> packet, std::vector<uint8_t>& out) const {
  // `packet` must not be a view into `out`: the resize may move the buffer, and the copy below
  // must not overlap.
  out.resize(packet.size() + kSaltLen);
  tls13::randomBytes({out.data(), kSaltLen});
  std::memcpy(out.data() + kSaltLen, packet.data(), packet.size());
  mask({out.data(), kSaltLen}, {out.data() + kSaltLen, packet.size()});
}

std::span<uint8_t> Salamander::deobfuscate(std::span<uint8_t> wire) const {
  // A salt with nothing behind it is refused too: 8 bytes give an empty span, 9 give a packet of
  // one byte.
  if (wire.size() <= kSaltLen) return {};
  auto data = wire.subspan(kSaltLen);
  mask(wire.first(kSaltLen), data);
  return data;
}

}  // namespace vlm::core::quic
