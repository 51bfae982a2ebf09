/*
 * Implements ML-KEM-768 key generation, encapsulation and decapsulation, with its own arithmetic
 * modulo 3329 and OpenSSL for hashes and random bytes. Key generation expands a seed into a public
 * matrix and small noise vectors. Encapsulation hashes a message together with the public key's
 * hash into the shared secret and the seed from which encrypt draws its noise. Decapsulation
 * recovers the message, encrypts it again the same way and compares, switching to a secret derived
 * from z when the ciphertexts differ. Values that depend on secrets are handled with masks in
 * place of branches.
 */
#include "pq/mlkem.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "pq/keccak.hpp"
#include "pq/ntt_roots.hpp"

namespace vlm::core::pq {
namespace {

constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits
constexpr size_t kU = 320;          // a compressed polynomial of u, 10 bits per coefficient
constexpr size_t kV = 128;          // the compressed v, 4 bits per coefficient

using Poly = std::array<uint16_t, 256>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;
using Seed = std::array<uint8_t, 32>;
using detail::Parts;

// x mod q for any 32-bit x, by Barrett's multiply-and-shift: no divide instruction, whose time
// depends on its operands on many processors, ever sees a secret.
constexpr uint32_t reduce(uint32_t x) {
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(x) * 1290167u) >> 32);  // floor(2^32 / q)
  uint32_t r = x - t * kQ;  // in [0, 2q)
  // Subtracting q wraps exactly when r was already reduced, and the top bit then becomes a mask
  // that adds q back. For x = 3329, t is 0 and r goes from 3329 to 0; for x = 3328 it wraps and
  // returns to 3328.
  r -= kQ;
  return r + (kQ & (0u - (r >> 31)));
}

// floor(a / q) for a < 2^24, the same way.
constexpr uint32_t divQ(uint32_t a) {
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(a) * 1290167u) >> 32);
  uint32_t r = a - t * kQ;
  // The estimate t can be one too low, which shows as r >= q; the subtraction then wraps and its
  // top bit adds the missing 1. For a = 3329, t is 0, r is 3329 and the result is 1.
  return t + ((kQ - 1 - r) >> 31);
}

// 17 is the 256th root of unity the standard's NTT is built on.
constexpr auto kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(detail::powMod(17, detail::bitReverse(i, 7), kQ));
  return z;
}();
// One constant for each factor X^2 - gamma. As q - 1 = 2^8 * 13, there are 256th roots of unity
// but no 512th, so the transform stops at pairs of coefficients and mulAdd multiplies those pairs.
constexpr auto kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(detail::powMod(17, 2 * detail::bitReverse(i, 7) + 1, kQ));
  return g;
}();

// Clears the object's own bytes, so it suits arrays but not a vector, whose data lies elsewhere.
// Unlike a plain memset on a variable about to die, OPENSSL_cleanse is not optimised away.
template <class T>
void wipe(T& v) {
  OPENSSL_cleanse(&v, sizeof v);
}

void ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2)
    for (int start = 0; start < 256; start += 2 * len) {
      uint32_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        uint32_t t = reduce(zeta * f[j + len]);
        // Adding q first keeps the unsigned difference from wrapping, since t is below q.
        f[j + len] = static_cast<uint16_t>(reduce(f[j] + kQ - t));
        f[j] = static_cast<uint16_t>(reduce(f[j] + t));
      }
    }
}

void invNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2)
    for (int start = 0; start < 256; start += 2 * len) {
      uint32_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        uint32_t t = f[j];
        f[j] = static_cast<uint16_t>(reduce(t + f[j + len]));
        // The inverse of a zeta is minus its mirror image within the layer, and subtracting in the
        // opposite order to ntt absorbs that minus. For instance kZetas[1] = 17^64 has the inverse
        // 17^192 = -17^64.
        f[j + len] = static_cast<uint16_t>(reduce(zeta * (f[j + len] + kQ - t)));
      }
    }
  for (auto& c : f) c = static_cast<uint16_t>(reduce(c * 3303u));  // 128^-1 mod q
}

// acc += a * b in the NTT domain (pairs of degree-one products modulo X^2 - gamma).
void mulAdd(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    // a1 * b1 is reduced before it meets gamma, as a product of three factors could pass 32 bits.
    // The sum of two products is at most 2 * 3328^2 = 22151168.
    uint32_t c0 = reduce(a0 * b0 + reduce(a1 * b1) * kGammas[i]);
    uint32_t c1 = reduce(a0 * b1 + a1 * b0);
    acc[2 * i] = static_cast<uint16_t>(reduce(acc[2 * i] + c0));
    acc[2 * i + 1] = static_cast<uint16_t>(reduce(acc[2 * i + 1] + c1));
  }
}

void add(Poly& a, const Poly& b) {
  for (int i = 0; i < 256; ++i) a[i] = static_cast<uint16_t>(reduce(a[i] + b[i]));
}

// Little-endian packing of d-bit values, as ByteEncode_d.
void encode(const Poly& f, int d, uint8_t* out) {
  // Writes 32 * d bytes, so out needs 384, 320 or 128 for d of 12, 10 or 4. At most 7 bits are
  // waiting when a value joins them, so 32 bits are enough.
  uint32_t acc = 0;
  int bits = 0;
  for (uint32_t c : f) {
    acc |= c << bits;
    for (bits += d; bits >= 8; bits -= 8, acc >>= 8) *out++ = static_cast<uint8_t>(acc);
  }
}

// ByteDecode_d; for d = 12 the values are taken mod q, as the standard says.
Poly decode(const uint8_t* in, int d) {
  Poly f{};
  uint32_t acc = 0;
  int bits = 0;
  for (auto& c : f) {
    while (bits < d) {
      acc |= static_cast<uint32_t>(*in++) << bits;
      bits += 8;
    }
    uint32_t v = acc & ((1u << d) - 1);
    acc >>= d;
    bits -= d;
    if (d == 12) {
      // The value may belong to the private key, so q is taken off and put back by mask. Once is
      // enough, as 4095 is below 2q.
      v -= kQ;
      v += kQ & (0u - (v >> 31));
    }
    c = static_cast<uint16_t>(v);
  }
  return f;
}

// For x below q and d up to 10 the dividend is at most 3328 * 1024 + 1664 = 3409536, within divQ's
// range. The mask wraps values just below q round to 0: x = 3328 with d = 1 divides to 2 and
// yields 0.
uint32_t compress(uint32_t x, int d) { return divQ((x << d) + kQ / 2) & ((1u << d) - 1); }
uint32_t decompress(uint32_t y, int d) { return (y * kQ + (1u << (d - 1))) >> d; }

// SampleNTT: the public matrix entry from SHAKE128(rho || j || i). About 576 bytes are used on
// average; five rate blocks almost always suffice.
Poly sampleNtt(const Seed& rho, uint8_t j, uint8_t i) {
  const uint8_t idx[2] = {j, i};
  detail::XofStream xof(EVP_shake128(), {rho, idx}, 5 * 168);
  Poly a{};
  for (int n = 0; n < 256;) {
    uint32_t b0 = xof.next(), b1 = xof.next(), b2 = xof.next();
    uint32_t d1 = b0 | ((b1 & 0x0F) << 8), d2 = (b1 >> 4) | (b2 << 4);
    if (d1 < kQ) a[n++] = static_cast<uint16_t>(d1);
    // Three bytes give two candidates, and the first may have filled the last slot, hence the
    // second test of n.
    if (d2 < kQ && n < 256) a[n++] = static_cast<uint16_t>(d2);
  }
  return a;
}

Matrix expandA(const Seed& rho) {
  Matrix a;
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) a[i][j] = sampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
  return a;
}

// SamplePolyCBD_2 of PRF_2(s, n) = SHAKE256(s || n, 128).
Poly noise(std::span<const uint8_t> s, uint8_t n) {
  std::array<uint8_t, 128> b;
  const uint8_t nb[1] = {n};
  detail::digest(EVP_shake256(), {s, nb}, b);
  Poly f{};
  for (int i = 0; i < 256; ++i) {
    // Each coefficient takes four bits, the sum of two less the sum of the other two, so it lies
    // in -2 to 2. Bits 1101 give x = 1 and y = 2, stored as 3328 for -1.
    uint32_t bits = (b[i / 2] >> (4 * (i & 1))) & 0x0F;
    uint32_t x = (bits & 1) + ((bits >> 1) & 1), y = ((bits >> 2) & 1) + (bits >> 3);
    f[i] = static_cast<uint16_t>(reduce(x + kQ - y));
  }
  wipe(b);
  return f;
}

void g(Parts parts, Seed& first, Seed& second) {
  std::array<uint8_t, 64> out;
  detail::digest(EVP_sha3_512(), parts, out);
  std::memcpy(first.data(), out.data(), 32);
  std::memcpy(second.data(), out.data() + 32, 32);
  wipe(out);
}

// K-PKE.Encrypt; `ek` has passed its checks.
void encrypt(const uint8_t* ek, const Seed& m, const Seed& r, uint8_t* c) {
  Vec t;
  for (int i = 0; i < kK; ++i) t[i] = decode(ek + i * kPolyBytes, 12);
  Seed rho;
  std::memcpy(rho.data(), ek + kK * kPolyBytes, 32);
  Matrix a = expandA(rho);
  // The counter keeps the polynomials drawn from one seed distinct: 0 to 2 for y, 3 to 5 for e1, 6
  // for e2. Decapsulation repeats this call and compares the bytes, so the order cannot change.
  uint8_t n = 0;
  Vec y, e1;
  for (auto& p : y) p = noise(r, n++);
  for (auto& p : e1) p = noise(r, n++);
  Poly e2 = noise(r, n);
  for (auto& p : y) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    // The indices are swapped against fromSeed, because encryption multiplies by the transposed
    // matrix.
    for (int j = 0; j < kK; ++j) mulAdd(u, a[j][i], y[j]);
    invNtt(u);
    add(u, e1[i]);
    for (auto& cf : u) cf = static_cast<uint16_t>(compress(cf, 10));
    encode(u, 10, c + i * kU);
    wipe(u);
  }
  Poly v{};
  for (int i = 0; i < kK; ++i) mulAdd(v, t[i], y[i]);
  invNtt(v);
  add(v, e2);
  for (int i = 0; i < 256; ++i) {
    uint32_t bit = (m[i / 8] >> (i % 8)) & 1;
    // A set message bit adds 1665, half of q rounded up, through a mask because the message is
    // secret.
    v[i] = static_cast<uint16_t>(compress(reduce(v[i] + ((0u - bit) & 1665u)), 4));
  }
  encode(v, 4, c + kK * kU);
  wipe(y), wipe(e1), wipe(e2), wipe(v);
}

// K-PKE.Decrypt.
Seed decrypt(const uint8_t* dkPke, const uint8_t* c) {
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u = decode(c + i * kU, 10);
    for (auto& cf : u) cf = static_cast<uint16_t>(decompress(cf, 10));
    ntt(u);
    Poly s = decode(dkPke + i * kPolyBytes, 12);
    mulAdd(w, s, u);
    wipe(s);
  }
  invNtt(w);
  Poly v = decode(c + kK * kU, 4);
  Seed m{};
  for (int i = 0; i < 256; ++i) {
    // What remains is the bit times 1665 plus small noise, and compressing to one bit rounds it to
    // the nearer of 0 and q/2, counting round the circle: 1600 gives 1, 3300 gives 0.
    uint32_t x = reduce(decompress(v[i], 4) + kQ - w[i]);
    m[i / 8] |= static_cast<uint8_t>(compress(x, 1) << (i % 8));
  }
  wipe(w);
  return m;
}

// The modulus check of FIPS 203 7.2: every 12-bit coefficient of t below q.
bool ekCanonical(std::span<const uint8_t> ek) {
  // Covers the 1152 bytes of t and leaves out the 32 of rho, which are not coefficients. The
  // caller must have checked the length.
  for (size_t i = 0; i + 3 <= kK * kPolyBytes; i += 3) {
    uint32_t d1 = ek[i] | ((ek[i + 1] & 0x0F) << 8), d2 = (ek[i + 1] >> 4) | (ek[i + 2] << 4);
    if (d1 >= kQ || d2 >= kQ) return false;
  }
  return true;
}

}  // namespace

MlKem768Key MlKem768Key::generate() {
  Seed d, z;
  // Going on after a failure would build the key from uninitialised seeds.
  if (RAND_priv_bytes(d.data(), 32) != 1 || RAND_priv_bytes(z.data(), 32) != 1) std::abort();
  MlKem768Key key = fromSeed(d, z);
  wipe(d), wipe(z);
  return key;
}

MlKem768Key MlKem768Key::fromSeed(std::span<const uint8_t, kMlKemSeed> d, std::span<const uint8_t, kMlKemSeed> z) {
  MlKem768Key key;
  const uint8_t k[1] = {kK};
  Seed rho, sigma;
  // The parameter k is hashed in with d, so the same d gives unrelated keys under another
  // parameter set.
  g({d, k}, rho, sigma);
  Matrix a = expandA(rho);
  uint8_t n = 0;
  Vec s, e;
  for (auto& p : s) p = noise(sigma, n++);
  for (auto& p : e) p = noise(sigma, n++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  // t = A * s + e is stored in transformed form, as s is below, so encrypt and decrypt use the
  // decoded vectors without calling ntt on them.
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) mulAdd(t, a[i][j], s[j]);
    encode(t, 12, key.ek_.data() + i * kPolyBytes);
  }
  std::memcpy(key.ek_.data() + kK * kPolyBytes, rho.data(), 32);
  // dk = dk_pke || ek || H(ek) || z
  uint8_t* out = key.dk_.data();
  for (int i = 0; i < kK; ++i) encode(s[i], 12, out + i * kPolyBytes);
  out += kK * kPolyBytes;
  std::memcpy(out, key.ek_.data(), kMlKem768PublicKey);
  out += kMlKem768PublicKey;
  detail::digest(EVP_sha3_256(), {key.ek_}, std::span<uint8_t>(out, 32));
  std::memcpy(out + 32, z.data(), 32);
  wipe(sigma), wipe(s), wipe(e);
  return key;
}

// Moving an array only copies it, so the source's private key is wiped to leave one holder.
MlKem768Key::MlKem768Key(MlKem768Key&& other) noexcept : ek_(other.ek_), dk_(other.dk_) { wipe(other.dk_); }

MlKem768Key& MlKem768Key::operator=(MlKem768Key&& other) noexcept {
  // Without this test a self-move would wipe the only copy.
  if (this != &other) {
    ek_ = other.ek_;
    dk_ = other.dk_;
    wipe(other.dk_);
  }
  return *this;
}

MlKem768Key::~MlKem768Key() { wipe(dk_); }

// Returns nullopt for a wrong length or a stored key that no longer matches its hash. A well-sized
// but altered ciphertext is not reported: the caller gets a secret that will not match the peer's.
std::optional<MlKemSecret> MlKem768Key::decapsulate(std::span<const uint8_t> c) const {
  if (c.size() != kMlKem768Ciphertext) return std::nullopt;
  const uint8_t* dkPke = dk_.data();
  const uint8_t* ek = dkPke + kK * kPolyBytes;
  const uint8_t* h = ek + kMlKem768PublicKey;
  const uint8_t* z = h + 32;
  std::array<uint8_t, 32> check;
  detail::digest(EVP_sha3_256(), {std::span(ek, kMlKem768PublicKey)}, check);
  if (CRYPTO_memcmp(check.data(), h, 32) != 0) return std::nullopt;

  Seed m = decrypt(dkPke, c.data());
  Seed k, r;
  // The same inputs as in encapsulation, so an honest ciphertext leads to the same r and is
  // reproduced byte for byte.
  g({m, std::span(h, 32)}, k, r);
  MlKemSecret rejected;
  // Computed whether or not it is needed, so the work done does not tell which secret is returned.
  detail::digest(EVP_shake256(), {std::span(z, 32), c}, rejected);
  std::array<uint8_t, kMlKem768Ciphertext> again;
  encrypt(ek, m, r, again.data());

  // diff stays within 0 to 255. Only 0 wraps when 1 is subtracted, making keep 0xFF; 1 and 255
  // leave 0 and 254, which the shift turns into 0.
  uint32_t diff = 0;
  for (size_t i = 0; i < kMlKem768Ciphertext; ++i) diff |= again[i] ^ c[i];
  // All ones when the ciphertexts are equal, else zero; the empty asm keeps the compiler from
  // turning the select below back into a branch.
  uint8_t keep = static_cast<uint8_t>((diff - 1) >> 8);
  __asm__("" : "+r"(keep));
  MlKemSecret out;
  for (size_t i = 0; i < kMlKemShared; ++i) out[i] = static_cast<uint8_t>((k[i] & keep) | (rejected[i] & ~keep));
  wipe(m), wipe(k), wipe(r), wipe(rejected), wipe(again);
  return out;
}

Encapsulated::~Encapsulated() { OPENSSL_cleanse(sharedSecret.data(), sharedSecret.size()); }

std::optional<Encapsulated> mlkem768Encapsulate(std::span<const uint8_t> publicKey) {
  Seed m;
  if (RAND_priv_bytes(m.data(), 32) != 1) std::abort();
  auto out = mlkem768Encapsulate(publicKey, m);
  wipe(m);
  return out;
}

// The result depends only on the two arguments, so message must be secret and fresh for each
// exchange; the overload above draws it at random.
std::optional<Encapsulated> mlkem768Encapsulate(std::span<const uint8_t> ek, std::span<const uint8_t, kMlKemSeed> message) {
  // The length goes first, because ekCanonical reads at fixed offsets.
  if (ek.size() != kMlKem768PublicKey || !ekCanonical(ek)) return std::nullopt;
  Seed m;
  std::memcpy(m.data(), message.data(), 32);
  std::array<uint8_t, 32> h;
  detail::digest(EVP_sha3_256(), {ek}, h);
  // Built in place, so the secret is written straight into the object that is returned and its
  // destructor clears it.
  std::optional<Encapsulated> out(std::in_place);
  Seed r;
  g({m, h}, out->sharedSecret, r);
  encrypt(ek.data(), m, r, out->ciphertext.data());
  wipe(m), wipe(r);
  return out;
}

}  // namespace vlm::core::pq
