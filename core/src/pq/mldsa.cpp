/*
 * Checks lattice signatures by rebuilding the challenge hash. mldsaCheck unpacks the hint and z
 * from the signature, hashes key and message into mu, and works row by row in the NTT domain to
 * recover the high parts of the signer's commitment, which are hashed with mu and compared with
 * the challenge at the front of the signature. mldsaVerify reduces that verdict to a bool, and
 * mldsaKeyOf supplies the key and parameter set from a certificate. The size checks must come
 * first, because the unpacking reads at fixed offsets.
 */
#include "pq/mldsa.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <string_view>

#include "pq/keccak.hpp"
#include "pq/ntt_roots.hpp"

namespace vlm::core::pq {
namespace {

constexpr int32_t kQ = 8380417;
constexpr int kD = 13;
constexpr size_t kMaxK = 8, kMaxL = 7;

using Poly = std::array<int32_t, 256>;  // coefficients in [0, q) unless said otherwise

// beta is tau times the bound on a secret coefficient, 39 * 2 = 78 for k44. w1Bits is just wide
// enough for a high part: (q - 1) / (2 * gamma2) is 44 for k44, needing 6 bits, and 16 for the
// others, needing 4.
struct Params {
  size_t k, l;
  int tau;
  int32_t beta, gamma1, gamma2;
  size_t omega, ctildeBytes, zBits, w1Bits;
};

constexpr Params params(MlDsa set) {
  switch (set) {
    case MlDsa::k44: return {4, 4, 39, 78, 1 << 17, (kQ - 1) / 88, 80, 32, 18, 6};
    case MlDsa::k65: return {6, 5, 49, 196, 1 << 19, (kQ - 1) / 32, 55, 48, 20, 4};
    case MlDsa::k87: return {8, 7, 60, 120, 1 << 19, (kQ - 1) / 32, 75, 64, 20, 4};
  }
  return {};
}

// The 64-bit parameters widen the operands before they are multiplied; two values near 2^23 give a
// product near 2^46.
constexpr int32_t mulMod(int64_t a, int64_t b) { return static_cast<int32_t>(a * b % kQ); }
constexpr int32_t addMod(int32_t a, int32_t b) { return (a + b) % kQ; }
constexpr int32_t subMod(int32_t a, int32_t b) { return (a - b + kQ) % kQ; }

// 1753 is the 512th root of unity the standard's NTT is built on.
constexpr auto kZetas = [] {
  std::array<int32_t, 256> z{};
  for (uint32_t i = 0; i < 256; ++i) z[i] = static_cast<int32_t>(detail::powMod(1753, detail::bitReverse(i, 8), kQ));
  return z;
}();

void ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2)
    for (int start = 0; start < 256; start += 2 * len) {
      // The increment comes before the read, so kZetas[0] is skipped and the 1 + 2 + ... + 128 =
      // 255 blocks use up the other entries.
      int32_t z = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        int32_t t = mulMod(z, w[j + len]);
        w[j + len] = subMod(w[j], t);
        w[j] = addMod(w[j], t);
      }
    }
}

// Undoes ntt layer by layer, taking the roots from kZetas[255] down to kZetas[1]. Each of the
// eight layers leaves a factor of 2, which the last loop removes together as 256.
void invNtt(Poly& w) {
  int m = 256;
  for (int len = 1; len < 256; len *= 2)
    for (int start = 0; start < 256; start += 2 * len) {
      int32_t z = kQ - kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        int32_t t = w[j];
        w[j] = addMod(t, w[j + len]);
        w[j + len] = mulMod(z, subMod(t, w[j + len]));
      }
    }
  for (auto& c : w) c = mulMod(c, 8347681);  // 256^-1 mod q
}

// Little-endian `bits`-bit fields, as SimpleBitUnpack.
uint32_t field(const uint8_t* in, size_t index, size_t bits) {
  // Only the bytes that hold the field are read, so the last field does not run past its
  // polynomial. Index 1 at 10 bits covers bits 10 to 19, that is bytes 1 and 2, shifted down by 2.
  const size_t bit = index * bits;
  uint64_t acc = 0;
  for (size_t b = bit / 8, shift = 0; b <= (bit + bits - 1) / 8; ++b, shift += 8) acc |= static_cast<uint64_t>(in[b]) << shift;
  return static_cast<uint32_t>((acc >> (bit % 8)) & ((1u << bits) - 1));
}

void packInto(std::vector<uint8_t>& out, const Poly& f, size_t bits) {
  // Each coefficient must already fit in bits, or it would spill into its neighbour. 256 fields of
  // 4 or 6 bits fill 128 or 192 whole bytes, so nothing stays behind in acc.
  uint64_t acc = 0;
  size_t have = 0;
  for (int32_t c : f) {
    acc |= static_cast<uint64_t>(c) << have;
    for (have += bits; have >= 8; have -= 8, acc >>= 8) out.push_back(static_cast<uint8_t>(acc));
  }
}

// RejNTTPoly: the public matrix entry from SHAKE128(rho || s || r). About 770 bytes are used;
// five rate blocks almost always suffice.
Poly rejNtt(std::span<const uint8_t> rho, uint8_t s, uint8_t r) {
  const uint8_t idx[2] = {s, r};
  detail::XofStream xof(EVP_shake128(), {rho, idx}, 5 * 168);
  Poly a{};
  for (int n = 0; n < 256;) {
    // Clearing the top bit leaves 23-bit candidates. The 8191 values from q up are dropped, not
    // reduced, since reducing them would make small coefficients likelier.
    int32_t b0 = xof.next(), b1 = xof.next(), b2 = xof.next() & 0x7F;
    int32_t v = b0 | (b1 << 8) | (b2 << 16);
    if (v < kQ) a[n++] = v;
  }
  return a;
}

Poly sampleInBall(std::span<const uint8_t> ctilde, int tau) {
  detail::XofStream xof(EVP_shake256(), {ctilde}, 136);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(xof.next()) << (8 * i);
  Poly c{};
  // Each round moves what sits at j into slot i, still zero until then, and puts a new 1 or -1 at
  // j, so exactly tau coefficients end up nonzero. For tau 39, i runs from 217 to 255. The 64 sign
  // bits cover the largest tau, 60.
  for (int i = 256 - tau; i < 256; ++i) {
    int j;
    do j = xof.next();
    while (j > i);
    c[i] = c[j];
    c[j] = (signs & 1) ? kQ - 1 : 1;
    signs >>= 1;
  }
  return c;
}

int32_t useHint(bool h, int32_t r, int32_t gamma2) {
  const int32_t m = (kQ - 1) / (2 * gamma2);
  int32_t r0 = r % (2 * gamma2);
  if (r0 > gamma2) r0 -= 2 * gamma2;
  int32_t r1;
  // The interval just below q would get high part m, one too many, so it joins 0. For k44, r =
  // 8380416 has remainder 0, giving r1 = 0 and r0 = -1; a set hint then steps back to 43.
  if (r - r0 == kQ - 1) {
    r1 = 0;
    r0 -= 1;
  } else {
    r1 = (r - r0) / (2 * gamma2);
  }
  if (!h) return r1;
  return r0 > 0 ? (r1 + 1) % m : (r1 - 1 + m) % m;
}

// HintBitUnpack, with every check that makes the encoding unique.
bool unpackHint(std::span<const uint8_t> y, const Params& p, std::array<std::array<bool, 256>, kMaxK>& h) {
  size_t index = 0;
  for (size_t i = 0; i < p.k; ++i) {
    // The last k bytes are running totals: with 3 and 5, polynomial 0 owns y[0] to y[2] and
    // polynomial 1 owns y[3] and y[4]. The total is held to omega before it is used as a bound.
    size_t end = y[p.omega + i];
    if (end < index || end > p.omega) return false;
    for (size_t first = index; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = true;
    }
  }
  for (size_t i = index; i < p.omega; ++i)
    if (y[i] != 0) return false;
  return true;
}

}  // namespace

MlDsaVerdict mldsaCheck(MlDsa set, std::span<const uint8_t> pk, std::span<const uint8_t> message,
                        std::span<const uint8_t> context, std::span<const uint8_t> sig) {
  const Params p = params(set);
  if (pk.size() != mldsaPublicKeySize(set) || sig.size() != mldsaSignatureSize(set)) return MlDsaVerdict::BadSize;
  if (context.size() > 255) return MlDsaVerdict::ContextTooLong;

  auto ctilde = sig.first(p.ctildeBytes);
  const uint8_t* zBytes = sig.data() + p.ctildeBytes;
  const size_t zPoly = 32 * p.zBits;
  // Must start all false, because unpackHint only sets entries.
  std::array<std::array<bool, 256>, kMaxK> h{};
  if (!unpackHint(sig.subspan(p.ctildeBytes + p.l * zPoly), p, h)) return MlDsaVerdict::BadHint;

  std::array<Poly, kMaxL> z;
  for (size_t j = 0; j < p.l; ++j)
    for (size_t n = 0; n < 256; ++n) {
      // The field stores gamma1 - z, so that it is never negative. For k44 the largest size
      // accepted is 131072 - 78 - 1 = 130993. The range test has to precede the mapping to [0, q),
      // after which -1 would look like q - 1.
      int32_t v = p.gamma1 - static_cast<int32_t>(field(zBytes + j * zPoly, n, p.zBits));
      if (v >= p.gamma1 - p.beta || v <= -(p.gamma1 - p.beta)) return MlDsaVerdict::ZTooLarge;
      z[j][n] = v < 0 ? v + kQ : v;
    }
  for (size_t j = 0; j < p.l; ++j) ntt(z[j]);

  std::array<uint8_t, 64> tr, mu;
  detail::digest(EVP_shake256(), {pk}, tr);
  const uint8_t prefix[2] = {0, static_cast<uint8_t>(context.size())};
  detail::digest(EVP_shake256(), {tr, prefix, context, message}, mu);

  Poly c = sampleInBall(ctilde, p.tau);
  ntt(c);
  auto rho = pk.first(32);
  std::vector<uint8_t> w1;
  for (size_t i = 0; i < p.k; ++i) {
    Poly w{};
    for (size_t j = 0; j < p.l; ++j) {
      // The column goes before the row in the seed. The sampled entry counts as already
      // transformed, so it gets no ntt call.
      Poly a = rejNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
      for (int n = 0; n < 256; ++n) w[n] = addMod(w[n], mulMod(a[n], z[j][n]));
    }
    Poly t1;
    // The key holds t1 without its low 13 bits, and the shift restores the scale. The largest
    // field gives 1023 << 13 = 8380416, still below q.
    for (size_t n = 0; n < 256; ++n) t1[n] = static_cast<int32_t>(field(pk.data() + 32 + i * 320, n, 10)) << kD;
    ntt(t1);
    for (int n = 0; n < 256; ++n) w[n] = subMod(w[n], mulMod(c[n], t1[n]));
    invNtt(w);
    for (int n = 0; n < 256; ++n) w[n] = useHint(h[i][n], w[n], p.gamma2);
    packInto(w1, w, p.w1Bits);
  }
  std::array<uint8_t, 64> again;
  detail::digest(EVP_shake256(), {mu, w1}, std::span(again).first(p.ctildeBytes));
  return std::memcmp(again.data(), ctilde.data(), p.ctildeBytes) == 0 ? MlDsaVerdict::Valid : MlDsaVerdict::ChallengeMismatch;
}

bool mldsaVerify(MlDsa set, std::span<const uint8_t> pk, std::span<const uint8_t> message, std::span<const uint8_t> context,
                 std::span<const uint8_t> sig) {
  return mldsaCheck(set, pk, message, context, sig) == MlDsaVerdict::Valid;
}

// OpenSSL lends pointers into the certificate here, so the key is copied out and the result may
// outlive cert.
std::optional<std::pair<MlDsa, std::vector<uint8_t>>> mldsaKeyOf(const X509* cert) {
  if (cert == nullptr) return std::nullopt;
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
  ASN1_OBJECT* oid = nullptr;
  const unsigned char* key = nullptr;
  int keyLen = 0;
  X509_ALGOR* alg = nullptr;
  if (spki == nullptr || X509_PUBKEY_get0_param(&oid, &key, &keyLen, &alg, spki) != 1 || oid == nullptr) return std::nullopt;
  char text[64];
  // The final 1 asks for dotted numbers even where OpenSSL knows a name. The return value is the
  // length the full text needs, so 64 or more means it was cut short.
  int n = OBJ_obj2txt(text, sizeof text, oid, 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return std::nullopt;
  std::string_view name(text, static_cast<size_t>(n));
  MlDsa set;
  if (name == "2.16.840.1.101.3.4.3.17") set = MlDsa::k44;
  else if (name == "2.16.840.1.101.3.4.3.18") set = MlDsa::k65;
  else if (name == "2.16.840.1.101.3.4.3.19") set = MlDsa::k87;
  else return std::nullopt;
  // The parameters field must be absent, not even NULL.
  int paramType = V_ASN1_UNDEF;
  if (alg != nullptr) X509_ALGOR_get0(nullptr, &paramType, nullptr, alg);
  if (paramType != V_ASN1_UNDEF) return std::nullopt;
  if (key == nullptr || keyLen < 0 || static_cast<size_t>(keyLen) != mldsaPublicKeySize(set)) return std::nullopt;
  return std::pair{set, std::vector<uint8_t>(key, key + keyLen)};
}

}  // namespace vlm::core::pq
