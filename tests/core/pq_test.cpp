// ML-KEM-768 and ML-DSA against fixed vectors from an independent implementation (pq/vectors.json,
// made by pq/make-vectors.mjs), the input checks each standard demands, implicit rejection, and a
// table of spoiled signatures each refused by the check meant to catch it. pq/cross.mjs checks
// the same code against that implementation over random rounds.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pq/keccak.hpp"
#include "pq/mldsa.hpp"
#include "pq/mlkem.hpp"

namespace vlm::core::pq {
namespace {

using Bytes = std::vector<uint8_t>;

// Two hex digits make one byte, so "0a1f" gives 0x0a, 0x1f. Testing `i + 1 < h.size()` keeps an
// empty string from wrapping below zero and leaves out an odd last digit. std::stoi throws when a
// pair starts with no hex digit, which ends the test with an exception.
Bytes unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The width of two matters: 0x0a has to print as "0a", since the results are compared as text with
// the lower-case hex in the vectors.
std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Long values such as keys and ciphertexts are stored in the vectors by hash only, so the tests
// hash their own result and compare the digests. EVP_Digest sets `len` to 32 for SHA-256.
std::string sha256(std::span<const uint8_t> b) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  return hex({md, len});
}

// The file is parsed on the first call and the tests share that one object by reference. If it
// cannot be opened, parse sees empty input and throws. The static then stays uninitialised, and
// the next test to call this tries again.
const nlohmann::json& vectors() {
  static const nlohmann::json v = [] {
    std::ifstream in(PQ_VECTORS);
    return nlohmann::json::parse(in);
  }();
  return v;
}

// Gives a fixed-size view for the parameters that demand one. It neither copies nor checks: `b`
// must hold at least N bytes and must outlive the view.
template <size_t N>
std::span<const uint8_t, N> fixed(const Bytes& b) {
  return std::span<const uint8_t, N>(b.data(), N);
}

// The samplers read a SHAKE stream of unknown length from a prefix that is recomputed longer
// when it runs out: what they read must be one output, however often it was recomputed.
TEST(Keccak, StreamReadPastItsPrefixIsOneLongOutput) {
  // Two separate pieces check that the input is absorbed as one run, 1 2 3 4. The 1000 bytes read
  // below span several SHAKE blocks, which are 168 bytes for SHAKE128 and 136 for SHAKE256.
  const uint8_t a[] = {1, 2, 3}, b[] = {4};
  for (const EVP_MD* md : {EVP_shake128(), EVP_shake256()}) {
    detail::XofStream stream(md, {a, b}, 5);
    Bytes got(1000);
    for (auto& c : got) c = stream.next();
    Bytes want(1000);
    detail::digest(md, {std::span<const uint8_t>(a), std::span<const uint8_t>(b)}, want);
    EXPECT_EQ(hex(got), hex(want)) << EVP_MD_get0_name(md);
  }
}

// ---- ML-KEM-768 ----

TEST(MlKem, SeededKeysEncapsulationAndRejectionMatchTheIndependentVectors) {
  for (const auto& v : vectors()["kem"]) {
    // Only the first 90 characters of the vector are kept, enough to tell which one failed without
    // printing all of it.
    SCOPED_TRACE(v.dump().substr(0, 90));
    Bytes d = unhex(v["d"]), z = unhex(v["z"]), m = unhex(v["m"]);
    auto key = MlKem768Key::fromSeed(fixed<32>(d), fixed<32>(z));
    EXPECT_EQ(sha256(key.publicKey()), v["ekSha256"]);

    // Passing `m` replaces the random message, which makes encapsulation repeatable. Only then can
    // the ciphertext and secret be compared with stored values.
    auto sent = mlkem768Encapsulate(key.publicKey(), fixed<32>(m));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sha256(sent->ciphertext), v["ctSha256"]);
    EXPECT_EQ(hex(sent->sharedSecret), v["secret"]);
    auto got = key.decapsulate(sent->ciphertext);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(*got), v["secret"]);

    // A spoiled ciphertext is no error: it yields J(z || c), the same as the other side's.
    Bytes spoiled(sent->ciphertext.begin(), sent->ciphertext.end());
    // The byte to flip comes from the vector because the rejection secret depends on the exact
    // spoiled ciphertext. The length stays right, so the size check is passed and implicit
    // rejection is reached.
    spoiled[v["flip"].get<size_t>()] ^= 1;
    auto rejected = key.decapsulate(spoiled);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(hex(*rejected), v["rejected"]);
    // The rejection secret is worked out a second time straight from OpenSSL: SHAKE256 over z,
    // then the spoiled ciphertext, cut to 32 bytes. The order of the two updates is part of the
    // definition.
    Bytes j(32);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr);
    EVP_DigestUpdate(ctx.get(), z.data(), z.size());
    EVP_DigestUpdate(ctx.get(), spoiled.data(), spoiled.size());
    EVP_DigestFinalXOF(ctx.get(), j.data(), j.size());
    EXPECT_EQ(hex(*rejected), hex(j));
  }
}

TEST(MlKem, FreshKeysAgreeAndDifferAndSurviveAMove) {
  auto a = MlKem768Key::generate();
  auto b = MlKem768Key::generate();
  EXPECT_NE(a.publicKey(), b.publicKey());
  auto sent = mlkem768Encapsulate(a.publicKey());
  auto again = mlkem768Encapsulate(a.publicKey());
  ASSERT_TRUE(sent && again);
  // Same key, but each call draws its own random message, so the secrets must differ.
  EXPECT_NE(sent->sharedSecret, again->sharedSecret);
  MlKem768Key moved = std::move(a);
  EXPECT_EQ(moved.decapsulate(sent->ciphertext), sent->sharedSecret);
  // The key moved from was wiped; its hash check refuses rather than answer from zeros.
  EXPECT_FALSE(a.decapsulate(sent->ciphertext));  // NOLINT(bugprone-use-after-move)
  // A ciphertext of the right size under the wrong key leads to implicit rejection, so the test
  // asks for a different secret and not for a refusal. An empty optional would also compare
  // unequal here.
  EXPECT_NE(b.decapsulate(sent->ciphertext), sent->sharedSecret);
}

TEST(MlKem, CiphertextOfTheWrongSizeIsRefused) {
  auto key = MlKem768Key::generate();
  for (size_t size : {size_t{0}, kMlKem768Ciphertext - 1, kMlKem768Ciphertext + 1}) {
    Bytes c(size, 0x5a);
    EXPECT_FALSE(key.decapsulate(c)) << size;
  }
}

// Coefficient i of the key's t, packed two to three bytes.
void setCoefficient(Bytes& ek, size_t i, uint32_t v) {
  // Each pair of 12-bit coefficients shares three bytes. Index 767 is in pair 383, at offset 1149,
  // and so ends at byte 1151, the last one of t. `v` must fit in 12 bits.
  uint8_t* p = ek.data() + i / 2 * 3;
  if (i % 2 == 0) {
    p[0] = static_cast<uint8_t>(v);
    // The middle byte is shared: its low half holds the top four bits of the even coefficient, its
    // high half belongs to the odd neighbour and is kept. For 3329 = 0xD01, p[0] becomes 0x01 and
    // the low half of p[1] becomes 0xD.
    p[1] = static_cast<uint8_t>((p[1] & 0xF0) | (v >> 8));
  } else {
    p[1] = static_cast<uint8_t>((p[1] & 0x0F) | ((v & 0x0F) << 4));
    p[2] = static_cast<uint8_t>(v >> 4);
  }
}

TEST(MlKem, EncapsulationKeyFailingTheModulusCheckOrOfTheWrongSizeIsRefused) {
  auto key = MlKem768Key::generate();
  const Bytes good(key.publicKey().begin(), key.publicKey().end());
  // The modulus is 3329, so 3328 is the largest value allowed and 4095 the largest that 12 bits
  // can hold. Even and odd indexes use both packings of setCoefficient, and 0 and 767 are the two
  // ends of t.
  struct Case {
    size_t index;
    uint32_t value;
    bool accepted;
  } cases[] = {{0, 3329, false}, {1, 4095, false}, {767, 3329, false}, {400, 3330, false}, {0, 3328, true}, {767, 0, true}};
  for (const auto& c : cases) {
    Bytes ek = good;
    setCoefficient(ek, c.index, c.value);
    EXPECT_EQ(mlkem768Encapsulate(ek).has_value(), c.accepted) << c.index << " = " << c.value;
  }
  // The seed rho after t is not range-checked: any 32 bytes are a valid seed.
  Bytes ek = good;
  ek.back() = 0xFF;
  EXPECT_TRUE(mlkem768Encapsulate(ek));
  for (size_t size : {kMlKem768PublicKey - 1, kMlKem768PublicKey + 1}) {
    Bytes e = good;
    e.resize(size);
    EXPECT_FALSE(mlkem768Encapsulate(e)) << size;
  }
}

// ---- ML-DSA ----

struct Set {
  MlDsa set;
  // `ctilde` is in bytes, `l` counts the polynomials of z, `k` those of the hint, `zBits` is the
  // packed width of one z coefficient and `omega` the number of hint position slots.
  size_t ctilde, l, k, zBits, omega;
  // A coefficient of z is accepted only while its absolute value is below gamma1 - beta. For set
  // 44 that is 131072 - 78 = 130994, so 130993 is the last good value.
  uint32_t gamma1, beta;
};

// Any number other than 44 or 65 gets the values for 87. In each row gamma1 is 2^(zBits - 1),
// which setZ0 relies on when it packs.
Set setOf(int n) {
  if (n == 44) return {MlDsa::k44, 32, 4, 4, 18, 80, 1u << 17, 78};
  if (n == 65) return {MlDsa::k65, 48, 5, 6, 20, 55, 1u << 19, 196};
  return {MlDsa::k87, 64, 7, 8, 20, 75, 1u << 19, 120};
}

struct Signed {
  Bytes pk, msg, ctx, sig;
};

Signed signedOf(const nlohmann::json& v) {
  return {unhex(v["publicKey"]), unhex(v["message"]), unhex(v["context"]), unhex(v["signature"])};
}

TEST(MlDsa, IndependentSignaturesAreAcceptedForAllThreeSets) {
  // Without this count, an empty list in the vector file would let the loop pass with nothing
  // checked.
  ASSERT_EQ(vectors()["dsa"].size(), 3u);
  for (const auto& v : vectors()["dsa"]) {
    Set p = setOf(v["set"]);
    Signed s = signedOf(v);
    EXPECT_EQ(s.pk.size(), mldsaPublicKeySize(p.set));
    EXPECT_EQ(s.sig.size(), mldsaSignatureSize(p.set));
    EXPECT_TRUE(mldsaVerify(p.set, s.pk, s.msg, s.ctx, s.sig)) << v["set"];
  }
}

// Writes coefficient 0 of z's first polynomial, stored as gamma1 - z.
void setZ0(Bytes& sig, const Set& p, int32_t z) {
  // Storing gamma1 - z keeps the packed number non-negative. In set 44, z = -130994 becomes 262066
  // = 0x3FFB2, which still fits in 18 bits, and z = gamma1 becomes 0.
  uint32_t packed = static_cast<uint32_t>(static_cast<int32_t>(p.gamma1) - z);
  uint8_t* b = sig.data() + p.ctilde;
  // The third byte also holds the start of coefficient 1. With 18 bits only its low two bits are
  // ours, with 20 bits the low four, so the rest is saved and put back.
  uint32_t keep = (b[2] >> (p.zBits - 16)) << (p.zBits - 16);
  b[0] = static_cast<uint8_t>(packed);
  b[1] = static_cast<uint8_t>(packed >> 8);
  b[2] = static_cast<uint8_t>(keep | (packed >> 16));
}

TEST(MlDsa, EachSpoilingIsRefusedByTheCheckMeantForIt) {
  using V = MlDsaVerdict;
  for (const auto& v : vectors()["dsa"]) {
    const Set p = setOf(v["set"]);
    const Signed good = signedOf(v);
    // A polynomial has 256 coefficients, which take 32 * zBits bytes. For set 44 the hint starts
    // at 32 + 4 * 32 * 18 = 2336.
    const size_t hint = p.ctilde + p.l * 32 * p.zBits;  // y[0 .. omega + k)
    const uint8_t* y = good.sig.data() + hint;
    // The first polynomial with two hints or more, for the ordering case.
    size_t twoAt = 0, poly = 0;
    // The k bytes after the positions are running totals, so a polynomial's hint count is its
    // total less the one before. With totals 1, 3 the first has one hint and the second has two,
    // starting at position slot 1. If none has two, `poly` ends at k and the assertion below stops
    // the test.
    for (size_t start = 0; poly < p.k; start = y[p.omega + poly++])
      if (y[p.omega + poly] - start >= 2) {
        twoAt = start;
        break;
      }
    ASSERT_LT(poly, p.k) << "the fixture needs a polynomial with two hints";
    // The last total is the number of slots in use. While it is below omega, slot omega - 1 is
    // padding, and the padding case below needs that.
    ASSERT_LT(y[p.omega + p.k - 1], p.omega) << "the fixture needs a free hint slot";

    struct Case {
      const char* what;
      // Each change is made to a copy, while `y` still points into `good`, so the cases can read
      // the untouched hint. Writing y[omega + 1] + 1 as the first total makes it larger than the
      // second, for example.
      std::function<void(Signed&)> spoil;
      V expected;
    } cases[] = {
        {"untouched", [](Signed&) {}, V::Valid},
        {"bit flipped in c-tilde", [](Signed& s) { s.sig[0] ^= 0x01; }, V::ChallengeMismatch},
        {"last bit flipped in c-tilde", [&](Signed& s) { s.sig[p.ctilde - 1] ^= 0x80; }, V::ChallengeMismatch},
        {"z at gamma1 - beta", [&](Signed& s) { setZ0(s.sig, p, static_cast<int32_t>(p.gamma1 - p.beta)); }, V::ZTooLarge},
        {"z at -(gamma1 - beta)", [&](Signed& s) { setZ0(s.sig, p, -static_cast<int32_t>(p.gamma1 - p.beta)); }, V::ZTooLarge},
        {"z at gamma1", [&](Signed& s) { setZ0(s.sig, p, static_cast<int32_t>(p.gamma1)); }, V::ZTooLarge},
        {"z just inside the bound", [&](Signed& s) { setZ0(s.sig, p, static_cast<int32_t>(p.gamma1 - p.beta - 1)); }, V::ChallengeMismatch},
        {"hint count above omega", [&](Signed& s) { s.sig[hint + p.omega + p.k - 1] = static_cast<uint8_t>(p.omega + 1); }, V::BadHint},
        {"hint counts decreasing", [&](Signed& s) { s.sig[hint + p.omega] = static_cast<uint8_t>(y[p.omega + 1] + 1); }, V::BadHint},
        {"hint positions not increasing", [&](Signed& s) { s.sig[hint + twoAt + 1] = y[twoAt]; }, V::BadHint},
        {"hint padding not zero", [&](Signed& s) { s.sig[hint + p.omega - 1] = 1; }, V::BadHint},
        {"bit flipped in the public key", [](Signed& s) { s.pk[100] ^= 0x04; }, V::ChallengeMismatch},
        {"other message", [](Signed& s) { s.msg.push_back(0); }, V::ChallengeMismatch},
        {"other context", [](Signed& s) { s.ctx.push_back(0); }, V::ChallengeMismatch},
        {"context of 256 bytes", [](Signed& s) { s.ctx.assign(256, 0); }, V::ContextTooLong},
        {"signature truncated", [](Signed& s) { s.sig.pop_back(); }, V::BadSize},
        {"signature lengthened", [](Signed& s) { s.sig.push_back(0); }, V::BadSize},
        {"public key truncated", [](Signed& s) { s.pk.pop_back(); }, V::BadSize},
        {"empty signature", [](Signed& s) { s.sig.clear(); }, V::BadSize},
    };
    for (const auto& c : cases) {
      Signed s = good;
      c.spoil(s);
      EXPECT_EQ(mldsaCheck(p.set, s.pk, s.msg, s.ctx, s.sig), c.expected) << "ML-DSA-" << v["set"] << ": " << c.what;
      // The plain yes-or-no call must agree with the detailed verdict in every case.
      EXPECT_EQ(mldsaVerify(p.set, s.pk, s.msg, s.ctx, s.sig), c.expected == V::Valid) << c.what;
    }
    // A signature checked under another set is the wrong size for it.
    for (MlDsa other : {MlDsa::k44, MlDsa::k65, MlDsa::k87}) {
      if (other == p.set) continue;
      EXPECT_EQ(mldsaCheck(other, good.pk, good.msg, good.ctx, good.sig), V::BadSize);
    }
  }
}

// A certificate whose SubjectPublicKeyInfo carries `oid` and `key` (parameters: absent, or NULL
// when `nullParams`), signed with a throwaway EC key, written out and read back as DER.
std::unique_ptr<X509, decltype(&X509_free)> certWith(const char* oid, const Bytes& key, bool nullParams) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> signer(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pq"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  if (oid == nullptr) {
    X509_set_pubkey(x.get(), signer.get());
  } else {
    // On success the certificate takes over this buffer and later frees it with OpenSSL's
    // allocator, so the vector's own memory cannot be handed in.
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(key.data(), key.size()));
    EXPECT_EQ(X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x.get()), OBJ_txt2obj(oid, 1), nullParams ? V_ASN1_NULL : V_ASN1_UNDEF,
                                     nullptr, copy, static_cast<int>(key.size())),
              1);
  }
  // The key has to be in place first, because the signature covers it. X509_sign returns the
  // signature length, hence the test for more than 0.
  EXPECT_GT(X509_sign(x.get(), signer.get(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  // d2i_X509 moves the pointer it is given past the data it read. The copy takes that change, and
  // `der` still points to the start for OPENSSL_free.
  const unsigned char* p = der;
  std::unique_ptr<X509, decltype(&X509_free)> back(d2i_X509(nullptr, &p, len), X509_free);
  OPENSSL_free(der);
  EXPECT_TRUE(back);
  return back;
}

TEST(MlDsa, KeyIsReadFromACertificateWithItsSet) {
  struct Case {
    const char* oid;
    size_t keySize;
    bool nullParams;
    std::optional<MlDsa> expected;
  } cases[] = {
      {"2.16.840.1.101.3.4.3.17", 1312, false, MlDsa::k44},
      {"2.16.840.1.101.3.4.3.18", 1952, false, MlDsa::k65},
      {"2.16.840.1.101.3.4.3.19", 2592, false, MlDsa::k87},
      {"2.16.840.1.101.3.4.3.17", 1312, true, std::nullopt},   // parameters must be absent
      {"2.16.840.1.101.3.4.3.18", 1312, false, std::nullopt},  // a 44 key under the 65 OID
      {"2.16.840.1.101.3.4.3.19", 2593, false, std::nullopt},
      {"2.16.840.1.101.3.4.3.20", 1312, false, std::nullopt},  // not ML-DSA
      {nullptr, 0, false, std::nullopt},                       // an ordinary EC key
  };
  for (const auto& c : cases) {
    Bytes key(c.keySize);
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so a shifted
    // or cut key would not compare equal.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
    auto cert = certWith(c.oid, key, c.nullParams);
    ASSERT_TRUE(cert);
    auto got = mldsaKeyOf(cert.get());
    SCOPED_TRACE(c.oid ? c.oid : "EC");
    // Must be an assertion that both are present or both absent, as `c.expected` is dereferenced
    // below whenever `got` holds a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->first, *c.expected);
      EXPECT_EQ(got->second, key);
    }
  }
  EXPECT_FALSE(mldsaKeyOf(nullptr));
}

}  // namespace
}  // namespace vlm::core::pq
