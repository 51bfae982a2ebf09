// Our TLS 1.3 client: the example handshake of RFC 8448 replayed byte for byte (and spoiled in
// the ways a hostile or broken server spoils it), full handshakes against `openssl s_server`
// for each cipher suite, and the time limit on a server that stops half-way.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/recv_batch.hpp"
#include "tls/openssl_client.hpp"
#include "pq/mlkem.hpp"
#include "tls13/handshake.hpp"
#include "tls13/key_share.hpp"
#include "tls13/stream.hpp"
#include "tls13/verify.hpp"

namespace vlm::core::tls13 {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// RFC 8448 section 3, "Simple 1-RTT Handshake".
const Bytes kClientPrivate = hex("49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005");
const Bytes kClientHello = hex(
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302010000910000000b0009000006736572766572"
    "ff01000100000a00140012001d0017001800190100010101020103010400230000003300260024001d002099381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d"
    "5413691e529aaf2c002b0003020304000d0020001e040305030603020308040805080604010501060102010402050206020202002d00020101001c00024001");
const Bytes kServerHelloRecord = hex(
    "160303005a020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e26928001301"
    "00002e00330024001d0020c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304");
const Bytes kServerFlight = hex(
    "17030302a2d1ff334a56f5bff6594a07cc87b580233f500f45e489e7f33af35edf7869fcf40aa40aa2b8ea73f848a7ca07612ef9f945cb960b4068905123ea78b1"
    "11b429ba9191cd05d2a389280f526134aadc7fc78c4b729df828b5ecf7b13bd9aefb0e57f271585b8ea9bb355c7c79020716cfb9b1183ef3ab20e37d57a6b9d7477609"
    "aee6e122a4cf51427325250c7d0e509289444c9b3a648f1d71035d2ed65b0e3cdd0cbae8bf2d0b227812cbb360987255cc744110c453baa4fcd610928d809810e4b7"
    "ed1a8fd991f06aa6248204797e36a6a73b70a2559c09ead686945ba246ab66e5edd8044b4c6de3fcf2a89441ac66272fd8fb330ef8190579b3684596c960bd596eea"
    "520a56a8d650f563aad27409960dca63d3e688611ea5e22f4415cf9538d51a200c27034272968a264ed6540c84838d89f72c24461aad6d26f59ecaba9acbbb317b66"
    "d902f4f292a36ac1b639c637ce343117b659622245317b49eeda0c6258f100d7d961ffb138647e92ea330faeea6dfa31c7a84dc3bd7e1b7a6c7178af36879018e3f2"
    "52107f243d243dc7339d5684c8b0378bf30244da8c87c843f5e56eb4c5e8280a2b48052cf93b16499a66db7cca71e4599426f7d461e66f99882bd89fc50800becca6"
    "2d6c74116dbd2972fda1fa80f85df881edbe5a37668936b335583b599186dc5c6918a396fa48a181d6b6fa4f9d62d513afbb992f2b992f67f8afe67f76913fa388cb"
    "5630c8ca01e0c65d11c66a1e2ac4c85977b7c7a6999bbf10dc35ae69f5515614636c0b9b68c19ed2e31c0b3b66763038ebba42f3b38edc0399f3a9f23faa63978c31"
    "7fc9fa66a73f60f0504de93b5b845e275592c12335ee340bbc4fddd502784016e4b3be7ef04dda49f4b440a30cb5d2af939828fd4ae3794e44f94df5a631ede42c17"
    "19bfdabf0253fe5175be898e750edc53370d2b");
const Bytes kClientFinishedRecord = hex("170303003575ec4dc238cce60b298044a71e219c56cc77b0517fe9b93c7a4bfc44d87f38f80338ac98fc46deb384bd1caeacab6867d726c40546");
const Bytes kTicketRecord = hex(
    "17030300de3a6b8f90414a97d6959c3487680de5134a2b240e6cffac116e95d41d6af8f6b580dcf3d11d63c758db289a015940252f55713e061dc13e078891a38efb"
    "cf5753ad8ef170ad3c7353d16d9da773b9ca7f2b9fa1b6c0d4a3d03f75e09c30ba1e62972ac46f75f7b981be63439b2999ce13064615139891d5e4c5b406f16e3fc1"
    "81a77ca475840025db2f0a77f81b5ab05b94c01346755f69232c86519d86cbeeac87aac347d143f9605d64f650db4d023e70e952ca49fe5137121c74bc2697687e24"
    "8746d6df353005f3bce18696129c8153556b3b6c6779b37bf15985684f");
const Bytes kServerAppRecord = hex("17030300432e937e11ef4ac740e538ad36005fc4a46932fc3225d05f82aa1b36e30efaf97d90e6dffc602dcb501a59a8fcc49c4bf2e5f0a21c0047c2abf332540dd032e167c2955d");
// The server's handshake traffic key and IV (RFC 8448), to spoil its flight independently of our code.
const Bytes kServerHsKey = hex("3fce516009c21727d0f2e4e86ee403bc");
const Bytes kServerHsIv = hex("5d313eb2671276ee13000b30");

HandshakeOptions rfcOptions(CertificateCheck check = [](const std::vector<X509*>&) { return std::string(); }) {
  HandshakeOptions o;
  o.clientHello = kClientHello;
  o.key = *x25519FromPrivate(kClientPrivate);
  o.checkCertificate = std::move(check);
  return o;
}

// The client's handshake traffic key and IV (RFC 8448), for what our client seals before Finished.
const Bytes kClientHsKey = hex("dbfaa693d1762c5b666af5d950258d01");
const Bytes kClientHsIv = hex("5bd3c71b836e0b76bb73265f");

// AES-128-GCM of one record body with sequence number 0, straight through EVP.
Bytes gcm(bool encrypt, ByteView header, ByteView body, const Bytes& key = kServerHsKey, const Bytes& iv = kServerHsIv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(encrypt ? body.size() + 16 : body.size() - 16);
  int len = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), iv.data(), encrypt);
  EVP_CipherUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size()));
  if (encrypt) {
    EVP_CipherUpdate(ctx, out.data(), &len, body.data(), static_cast<int>(body.size()));
    EVP_CipherFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + body.size());
  } else {
    EVP_CipherUpdate(ctx, out.data(), &len, body.data(), static_cast<int>(out.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(body.data() + out.size()));
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + len, &len), 1);
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The server's flight with its plaintext changed by `spoil` and sealed again with its key.
Bytes respoiledFlight(const std::function<void(Bytes&)>& spoil) {
  ByteView header(kServerFlight.data(), 5);
  Bytes plain = gcm(false, header, ByteView(kServerFlight).subspan(5));
  spoil(plain);
  Bytes body = gcm(true, header, plain);
  return cat({Bytes(header.begin(), header.end()), body});
}

TEST(Tls13Rfc8448, ReplaysTheSimpleHandshakeByteForByte) {
  ClientHandshake hs(rfcOptions());
  const Bytes first = hs.start();
  EXPECT_EQ(first, cat({hex("16030100c4"), kClientHello}));
  const Bytes in = cat({kServerHelloRecord, kServerFlight, kTicketRecord});
  size_t used = 0;
  Bytes out;
  ASSERT_EQ(hs.feed(in, used, out), ClientHandshake::Status::Done) << hs.error();
  EXPECT_EQ(used, kServerHelloRecord.size() + kServerFlight.size());  // the ticket is application traffic
  EXPECT_EQ(out, kClientFinishedRecord);  // no change_cipher_spec: this hello had no session id
  Established est = hs.takeEstablished();
  EXPECT_EQ(est.clientSecret, hex("9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5"));
  EXPECT_EQ(est.serverSecret, hex("a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643"));

  // The server's first records under the application key: a ticket, then 50 bytes 0..49.
  for (const auto& [record, wantType] : {std::pair{kTicketRecord, uint8_t(kHandshake)}, std::pair{kServerAppRecord, uint8_t(kApplicationData)}}) {
    Bytes r = record;
    uint8_t type = 0;
    size_t len = 0;
    std::string err;
    ASSERT_TRUE(openRecord(*est.read, r.data(), std::span<uint8_t>(r).subspan(5), type, len, err)) << err;
    EXPECT_EQ(type, wantType);
    if (type == kApplicationData) {
      Bytes want(50);
      for (size_t i = 0; i < 50; ++i) want[i] = static_cast<uint8_t>(i);
      EXPECT_EQ(Bytes(r.begin() + 5, r.begin() + 5 + static_cast<ptrdiff_t>(len)), want);
    }
  }
}

TEST(Tls13Rfc8448, ByteByByteArrivalGivesTheSameFinished) {
  ClientHandshake hs(rfcOptions());
  hs.start();
  const Bytes all = cat({kServerHelloRecord, kServerFlight});
  Bytes pending, out;
  ClientHandshake::Status st = ClientHandshake::Status::NeedMore;
  for (uint8_t b : all) {
    pending.push_back(b);
    size_t used = 0;
    st = hs.feed(pending, used, out);
    ASSERT_NE(st, ClientHandshake::Status::Failed) << hs.error();
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(used));
  }
  EXPECT_EQ(st, ClientHandshake::Status::Done);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(out, kClientFinishedRecord);
}

struct Spoiled {
  const char* name;
  std::function<Bytes()> serverBytes;
  CertificateCheck check;
  const char* error;
  std::function<void(Bytes&)> spoilHello;  // changes our own hello before it is sent
  bool acceptUnofferedEd25519 = false;       // as a Reality connection
  bool alerts = false;                       // a refused certificate gets certificate_unknown
};

class Tls13Spoiled : public testing::TestWithParam<Spoiled> {};

TEST_P(Tls13Spoiled, FailsWithTheReason) {
  const Spoiled& s = GetParam();
  HandshakeOptions o = s.check ? rfcOptions(s.check) : rfcOptions();
  if (s.spoilHello) s.spoilHello(o.clientHello);
  o.acceptUnofferedEd25519 = s.acceptUnofferedEd25519;
  ClientHandshake hs(std::move(o));
  hs.start();
  size_t used = 0;
  Bytes out;
  EXPECT_EQ(hs.feed(s.serverBytes(), used, out), ClientHandshake::Status::Failed);
  EXPECT_EQ(hs.error(), s.error);
  if (!s.alerts) {
    EXPECT_TRUE(out.empty());
    return;
  }
  // A fatal certificate_unknown alert, sealed under the client's handshake key: what a browser
  // sends when it refuses the server's certificate. No change_cipher_spec, no Finished.
  const Bytes header = hex("1703030013");
  EXPECT_EQ(out, cat({header, gcm(true, header, hex("022e15"), kClientHsKey, kClientHsIv)}));
}

// Offsets in the decrypted flight: EncryptedExtensions 40 bytes, Certificate 445, CertificateVerify
// 136, Finished 36, then the inner content type.
constexpr size_t kCertificateVerifyEnd = 40 + 445 + 136;

INSTANTIATE_TEST_SUITE_P(
    Table, Tls13Spoiled,
    testing::Values(
        Spoiled{"CorruptedRecord",
                [] {
                  Bytes f = kServerFlight;
                  f[100] ^= 1;
                  return cat({kServerHelloRecord, f});
                },
                nullptr, "bad record MAC"},
        Spoiled{"WrongFinished",
                [] { return cat({kServerHelloRecord, respoiledFlight([](Bytes& p) { p[kCertificateVerifyEnd + 4] ^= 1; })}); },
                nullptr, "the server's Finished does not match the handshake"},
        Spoiled{"ForgedSignature",
                [] { return cat({kServerHelloRecord, respoiledFlight([](Bytes& p) { p[kCertificateVerifyEnd - 1] ^= 1; })}); },
                nullptr, "the server's CertificateVerify (scheme 0804) does not verify"},
        // The RFC's hello offers RSA and ECDSA schemes only; a signature claimed under Ed25519
        // is refused for not being offered before anything tries to verify it.
        Spoiled{"UnofferedSignatureScheme",
                [] {
                  return cat({kServerHelloRecord, respoiledFlight([](Bytes& p) {
                                const size_t scheme = kCertificateVerifyEnd - 136 + 4;
                                p[scheme] = 0x08;
                                p[scheme + 1] = 0x07;
                              })});
                },
                nullptr, "the server signed with scheme 0807, which was not offered"},
        // A Reality connection takes Ed25519 unoffered: the same signature then goes on to be
        // verified (and fails, the RFC's key being RSA) instead of being refused unread.
        Spoiled{"UnofferedEd25519OnReality",
                [] {
                  return cat({kServerHelloRecord, respoiledFlight([](Bytes& p) {
                                const size_t scheme = kCertificateVerifyEnd - 136 + 4;
                                p[scheme] = 0x08;
                                p[scheme + 1] = 0x07;
                              })});
                },
                nullptr, "the server's CertificateVerify (scheme 0807) does not verify", nullptr, true},
        Spoiled{"CertificateRefused", [] { return cat({kServerHelloRecord, kServerFlight}); },
                [](const std::vector<X509*>& chain) { return chain.size() == 1 ? std::string("not trusted") : std::string("?"); },
                "not trusted", nullptr, false, true},
        // One padding bit set in the signature's BIT STRING: OpenSSL reads the certificate and
        // writes it back as long but not the same, so two readers may not agree on what it says.
        Spoiled{"NonCanonicalCertificate",
                [] {
                  return cat({kServerHelloRecord, respoiledFlight([](Bytes& p) {
                                const size_t der = 40 + 4 + 1 + 3 + 3;  // message, context, list and entry lengths
                                const size_t end = der + 4 + ((size_t(p[der + 2]) << 8) | p[der + 3]);
                                const size_t unusedBits = end - 128 - 1;  // BIT STRING 03 81 81, then RSA-1024's 128 bytes
                                ASSERT_EQ(Bytes(p.begin() + long(unusedBits) - 3, p.begin() + long(unusedBits) + 1), hex("03818100"));
                                p[unusedBits] = 1;
                                p[end - 1] |= 1;
                              })});
                },
                nullptr, "the server sent a certificate that does not parse"},
        Spoiled{"AlertInsteadOfServerHello", [] { return hex("15030300020228"); }, nullptr,
                "the server refused the handshake: handshake_failure (40)"},
        Spoiled{"OversizedRecord", [] { return hex("1603034101"); }, nullptr, "record of 16641 bytes, over the limit"},
        Spoiled{"UnofferedSuite",
                [] {
                  Bytes sh = kServerHelloRecord;
                  sh[5 + 4 + 2 + 32 + 1 + 1] = 0x04;  // TLS_AES_128_CCM_SHA256, not offered
                  return sh;
                },
                nullptr, "the server chose cipher suite 1304, which was not offered"},
        // A suite the client knows but left out of this hello: the server's choice of it is
        // still refused.
        Spoiled{"KnownSuiteNotOffered", [] { return kServerHelloRecord; }, nullptr,
                "the server chose cipher suite 1301, which was not offered",
                [](Bytes& hello) {
                  const Bytes offered = hex("0006130113031302");
                  auto at = std::search(hello.begin(), hello.end(), offered.begin(), offered.end());
                  ASSERT_NE(at, hello.end());
                  at[3] = 0x04;  // 1301 becomes 1304: the list is 1304 1303 1302
                }},
        // One byte more than a record may carry, under the ciphertext limit: the plaintext
        // limit holds on its own.
        Spoiled{"PlaintextOverTheLimit",
                [] {
                  Bytes plain(16385, 0x01);
                  plain.push_back(0x16);
                  const size_t len = plain.size() + 16;
                  const Bytes header{0x17, 0x03, 0x03, uint8_t(len >> 8), uint8_t(len)};
                  return cat({kServerHelloRecord, header, gcm(true, header, plain)});
                },
                nullptr, "record plaintext over the limit"},
        Spoiled{"Tls12Server",
                [] {
                  Bytes sh = kServerHelloRecord;
                  sh.resize(sh.size() - 6);  // drop supported_versions
                  sh[4] -= 6;
                  sh[8] -= 6;
                  sh[5 + 4 + 2 + 32 + 1 + 3 + 1] -= 6;
                  return sh;
                },
                nullptr, "the server does not speak TLS 1.3"}),
    [](const testing::TestParamInfo<Spoiled>& i) { return std::string(i.param.name); });

// The key shares the server may answer: X25519 gives that secret alone; X25519MLKEM768 gives
// ML-KEM's secret followed by X25519's, the server's share being the ciphertext followed by
// its X25519 value. The expected secrets come from OpenSSL's X25519 and an encapsulation
// (checked against an independent implementation in the post-quantum tests).
TEST(Tls13KeyShare, EachGroupGivesItsSecretInItsLayout) {
  auto mine = x25519Generate();
  auto hybrid = hybridGenerate();
  auto server = x25519Generate();
  ASSERT_TRUE(mine && hybrid && server);
  auto encapsulated = pq::mlkem768Encapsulate(hybrid->mlkem.publicKey());
  ASSERT_TRUE(encapsulated);
  const auto share = hybrid->share();
  EXPECT_TRUE(std::equal(hybrid->mlkem.publicKey().begin(), hybrid->mlkem.publicKey().end(), share.begin()));
  EXPECT_TRUE(std::equal(hybrid->x25519.pub.begin(), hybrid->x25519.pub.end(), share.end() - 32));

  Bytes hybridServerShare(encapsulated->ciphertext.begin(), encapsulated->ciphertext.end());
  hybridServerShare.insert(hybridServerShare.end(), server->pub.begin(), server->pub.end());
  Bytes hybridSecret(encapsulated->sharedSecret.begin(), encapsulated->sharedSecret.end());
  const Bytes hybridEcdh = x25519Shared(*server, hybrid->x25519.pub);
  hybridSecret.insert(hybridSecret.end(), hybridEcdh.begin(), hybridEcdh.end());
  const Bytes plainServerShare(server->pub.begin(), server->pub.end());

  struct Case {
    const char* name;
    const HybridKey* offered;
    uint16_t group;
    Bytes serverShare;
    Bytes secret;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"x25519", hybrid.get(), kGroupX25519, plainServerShare, x25519Shared(*server, mine->pub), ""},
      {"hybrid", hybrid.get(), kGroupX25519MLKEM768, hybridServerShare, hybridSecret, ""},
      {"hybrid not offered", nullptr, kGroupX25519MLKEM768, hybridServerShare, {}, "the server chose key share group 11ec, which was not offered"},
      {"hybrid share cut short", hybrid.get(), kGroupX25519MLKEM768, Bytes(hybridServerShare.begin(), hybridServerShare.end() - 1), {},
       "the server's X25519MLKEM768 key share is 1119 bytes, not 1120"},
      {"P-256", hybrid.get(), 0x0017, Bytes(65, 4), {}, "the server chose key share group 0017, which was not offered"},
      {"x25519 of the wrong size", hybrid.get(), kGroupX25519, Bytes(33, 1), {}, "the server's X25519 key share is not 32 bytes"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(sharedSecret(*mine, c.offered, c.group, c.serverShare, error), c.secret) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// A server proving itself with ML-DSA: its certificate passes the chain and name check, and a
// CertificateVerify made by an independent signer (tests/core/pq/tls-vector.json) verifies
// under the certificate's ML-DSA-44 key, and not under another scheme, another transcript or
// with a flipped bit.
TEST(Tls13MlDsa, AnIndependentSignersCertificateVerifyVerifies) {
  std::ifstream in(TLS_MLDSA_VECTOR);
  std::stringstream text;
  text << in.rdbuf();
  auto field = [&](std::string_view name) {
    const std::string t = text.str();
    const size_t at = t.find(fmt::format("\"{}\": \"", name));
    if (at == std::string::npos) return Bytes{};
    const size_t from = at + name.size() + 5;
    return hex(std::string_view(t).substr(from, t.find('"', from) - from));
  };
  const Bytes pub = field("publicKey"), th = field("transcriptHash"), sig = field("signature");
  ASSERT_EQ(pub.size(), 1312u);
  ASSERT_EQ(sig.size(), 2420u);

  // A certificate carrying the raw ML-DSA-44 key (OpenSSL 3.0 cannot read it, only carry it),
  // issued by an ordinary EC root, read back from DER as a server would send it.
  EVP_PKEY* caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  auto issue = [&](const char* cn, X509* issuer, const char* extension, int nid) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), issuer ? 2 : 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(x));
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, extension);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    return x;
  };
  X509* ca = issue("Velmora Test Root", nullptr, "critical,CA:TRUE", NID_basic_constraints);
  X509_set_pubkey(ca, caKey);
  ASSERT_GT(X509_sign(ca, caKey, EVP_sha256()), 0);
  X509* made = issue("mldsa.velmora.test", ca, "DNS:mldsa.velmora.test", NID_subject_alt_name);
  auto* keyCopy = static_cast<unsigned char*>(OPENSSL_memdup(pub.data(), pub.size()));
  ASSERT_EQ(X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(made), OBJ_txt2obj("2.16.840.1.101.3.4.3.17", 1), V_ASN1_UNDEF, nullptr, keyCopy,
                                   static_cast<int>(pub.size())),
            1);
  ASSERT_GT(X509_sign(made, caKey, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  const int derLen = i2d_X509(made, &der);
  const Bytes leafDer(der, der + derLen);
  OPENSSL_free(der);
  X509_free(made);
  EVP_PKEY_free(caKey);
  auto chain = parseChain({ByteView(leafDer)});
  ASSERT_TRUE(chain) << chain.error();
  X509* leaf = chain->front();
  // The chain to the root and the name hold for a leaf whose key OpenSSL cannot read; another
  // name, a root that did not issue it, or a leaf whose issuer signature is spoiled do not.
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca);
  X509_free(ca);
  EXPECT_EQ(chainCheck(store, "mldsa.velmora.test")(*chain), "");
  EXPECT_EQ(chainCheck(store, "other.velmora.test")(*chain), "certificate verify failed: hostname mismatch");
  std::shared_ptr<X509_STORE> otherRoots(X509_STORE_new(), X509_STORE_free);
  EVP_PKEY* otherKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* otherCa = issue("Velmora Test Root", nullptr, "critical,CA:TRUE", NID_basic_constraints);
  X509_set_pubkey(otherCa, otherKey);
  X509_sign(otherCa, otherKey, EVP_sha256());
  X509_STORE_add_cert(otherRoots.get(), otherCa);
  X509_free(otherCa);
  EVP_PKEY_free(otherKey);
  EXPECT_EQ(chainCheck(otherRoots, "mldsa.velmora.test")(*chain), "certificate verify failed: certificate signature failure");
  Bytes spoiledDer = leafDer;
  spoiledDer[spoiledDer.size() - 2] ^= 1;  // inside the issuer's ECDSA signature
  auto spoiled = parseChain({ByteView(spoiledDer)});
  ASSERT_TRUE(spoiled);
  EXPECT_EQ(chainCheck(store, "mldsa.velmora.test")(*spoiled), "certificate verify failed: certificate signature failure");
  for (X509* x : *spoiled) X509_free(x);

  EXPECT_TRUE(verifyHandshakeSignature(leaf, 0x0904, th, sig));
  EXPECT_FALSE(verifyHandshakeSignature(leaf, 0x0905, th, sig));  // the key is ML-DSA-44
  EXPECT_FALSE(verifyHandshakeSignature(leaf, 0x0403, th, sig));
  Bytes otherTh = th;
  otherTh[0] ^= 1;
  EXPECT_FALSE(verifyHandshakeSignature(leaf, 0x0904, otherTh, sig));
  Bytes flipped = sig;
  flipped[100] ^= 1;
  EXPECT_FALSE(verifyHandshakeSignature(leaf, 0x0904, th, flipped));
  for (X509* x : *chain) X509_free(x);
}

// Each signature scheme names its key's kind and, for ECDSA, its curve: a signature that is
// sound under the key is still refused under a scheme naming another curve or kind. The
// signatures are made by OpenSSL over the content TLS 1.3 signs.
TEST(Tls13CertificateVerify, ASchemeTakesOnlyTheKeyItNames) {
  const Bytes th(48, 0x5a);
  Bytes content(64, 0x20);
  for (char c : std::string_view("TLS 1.3, server CertificateVerify")) content.push_back(static_cast<uint8_t>(c));
  content.push_back(0);
  content.insert(content.end(), th.begin(), th.end());
  auto certified = [](EVP_PKEY* key) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    return x;
  };
  auto sign = [&](EVP_PKEY* key, const EVP_MD* md, bool pss) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, md, nullptr, key), 1);
    if (pss) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, content.data(), content.size());
    Bytes sig(len);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, content.data(), content.size()), 1);
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  };
  EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  EVP_PKEY* p521 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_TRUE(p256 && p384 && p521 && rsa && ed);
  struct Case {
    const char* name;
    EVP_PKEY* key;
    uint16_t scheme;
    const EVP_MD* md;  // what the signer hashed with (nullptr: Ed25519)
    bool pss;
    bool verifies;
  };
  const Case cases[] = {
      {"P-256 under 0403", p256, 0x0403, EVP_sha256(), false, true},
      {"P-384 under 0503", p384, 0x0503, EVP_sha384(), false, true},
      {"P-521 under 0603", p521, 0x0603, EVP_sha512(), false, true},
      {"P-384 under 0403", p384, 0x0403, EVP_sha256(), false, false},
      {"P-256 under 0503", p256, 0x0503, EVP_sha384(), false, false},
      {"P-521 under 0503", p521, 0x0503, EVP_sha384(), false, false},
      {"RSA-PSS under 0804", rsa, 0x0804, EVP_sha256(), true, true},
      {"RSA under 0403", rsa, 0x0403, EVP_sha256(), false, false},
      {"Ed25519 under 0807", ed, 0x0807, nullptr, false, true},
      {"P-256 under 0807", p256, 0x0807, EVP_sha256(), false, false},
  };
  for (const Case& c : cases) {
    X509* cert = certified(c.key);
    EXPECT_EQ(verifyHandshakeSignature(cert, c.scheme, th, sign(c.key, c.md, c.pss)), c.verifies) << c.name;
    X509_free(cert);
  }
  for (EVP_PKEY* k : {p256, p384, p521, rsa, ed}) EVP_PKEY_free(k);
}

TEST(Tls13CompressedCertificate, InflatesToTheCertificateItStandsFor) {
  // The RFC's Certificate body, compressed as a server would.
  Bytes plain = gcm(false, ByteView(kServerFlight.data(), 5), ByteView(kServerFlight).subspan(5));
  const Bytes cert(plain.begin() + 40 + 4, plain.begin() + 40 + 445);
  Bytes packed(cert.size() + 1024);
  size_t packedLen = packed.size();
  ASSERT_EQ(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, cert.size(), cert.data(), &packedLen, packed.data()),
            BROTLI_TRUE);
  packed.resize(packedLen);
  auto message = [&](uint16_t algorithm, uint32_t claimed) {
    Bytes m{static_cast<uint8_t>(algorithm >> 8), static_cast<uint8_t>(algorithm), static_cast<uint8_t>(claimed >> 16),
            static_cast<uint8_t>(claimed >> 8), static_cast<uint8_t>(claimed), static_cast<uint8_t>(packed.size() >> 16),
            static_cast<uint8_t>(packed.size() >> 8), static_cast<uint8_t>(packed.size())};
    m.insert(m.end(), packed.begin(), packed.end());
    return m;
  };
  std::string error;
  auto inflated = decompressCertificate(message(2, static_cast<uint32_t>(cert.size())), 1 << 16, error);
  ASSERT_TRUE(inflated) << error;
  EXPECT_EQ(*inflated, cert);
  EXPECT_TRUE(parseCertificate(*inflated, error));
  struct Bad {
    uint16_t algorithm;
    uint32_t claimed;
    const char* error;
  };
  for (const Bad& b : {Bad{1, 441, "certificate compressed with algorithm 1, which was not offered"},
                       Bad{2, 1 << 20, "compressed certificate of 1048576 bytes, over the limit"},
                       Bad{2, 440, "compressed certificate does not decode to its stated length"},
                       Bad{2, 442, "compressed certificate does not decode to its stated length"}}) {
    EXPECT_FALSE(decompressCertificate(message(b.algorithm, b.claimed), 1 << 16, error));
    EXPECT_EQ(error, b.error);
  }
}

// ---- against openssl s_server

struct Pki {
  std::string dir, ca, ecCert, ecKey, rsaCert, rsaKey;
  std::string bigCert;  // for ecKey, with 1,000 more names: a Certificate message over 16 KiB
};

const Pki& pki() {
  static Pki p = [] {
    Pki out;
    char tmpl[] = "/tmp/vlm-tls13-XXXXXX";
    out.dir = ::mkdtemp(tmpl);
    const std::string d = out.dir;
    out.ca = d + "/ca.pem";
    out.ecCert = d + "/ec.pem";
    out.ecKey = d + "/ec.key";
    out.rsaCert = d + "/rsa.pem";
    out.rsaKey = d + "/rsa.key";
    std::ofstream(d + "/ext") << "subjectAltName=DNS:line.velmora.test,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n";
    out.bigCert = d + "/big.pem";
    std::string many = "subjectAltName=DNS:line.velmora.test";
    for (int i = 0; i < 1000; ++i) many += fmt::format(",DNS:name{}.velmora.test", i);
    std::ofstream(d + "/big-ext") << many << "\nextendedKeyUsage=serverAuth\n";
    const std::string cmd = fmt::format(
        "cd {0} && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -subj /CN=TestCA -days 2 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key -out ec.csr -subj /CN=line.velmora.test && "
        "openssl x509 -req -in ec.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out ec.pem -extfile ext && "
        "openssl x509 -req -in ec.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out big.pem -extfile big-ext && "
        "openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj /CN=line.velmora.test && "
        "openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out rsa.pem -extfile ext",
        d);
    EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0);
    return out;
  }();
  static struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(p.dir, ec);
    }
  } cleanup;
  return p;
}

std::string readText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// s_server is told port 0 and writes "ACCEPT 127.0.0.1:PORT" to its output once it listens: the
// port it took, or 0 when it does not listen within 5 s. (A port we picked for it could be taken
// by another program before s_server binds it.)
int acceptedPort(const std::string& output) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = readText(output);
    if (const size_t at = text.find("ACCEPT 127.0.0.1:"); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      return std::atoi(text.c_str() + at + 17);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

// s_server on a loopback port of its choosing; what it prints (what it saw of each connection)
// lands in output().
class SServer {
 public:
  // `mode` is s_server's serving mode and options ("-rev", "-WWW", ...); `suite` names a TLS 1.3
  // suite, or with `tls12` a TLS 1.2 cipher.
  SServer(const std::string& cert, const std::string& key, const std::string& suite, bool tls12 = false,
          std::vector<std::string> mode = {"-rev"}) {
    static std::atomic<int> serial{0};
    output_ = fmt::format("{}/s_server-{}.out", pki().dir, serial++);
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key,
                                     tls12 ? "-tls1_2" : "-tls1_3", tls12 ? "-cipher" : "-ciphersuites", suite};
    args.insert(args.end(), mode.begin(), mode.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(pki().dir.c_str()) != 0) ::_exit(126);  // what -WWW serves
      const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("openssl", argv.data());
      ::_exit(127);
    }
    port_ = acceptedPort(output_);
    if (port_ == 0) ADD_FAILURE() << "s_server did not listen: " << readText(output_);
  }
  ~SServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string output() const { return readText(output_); }

 private:
  std::string output_;
  int port_ = 0;
  pid_t pid_ = -1;
};

std::shared_ptr<X509_STORE> storeWith(const std::string& caFile) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_load_file(store.get(), caFile.c_str());
  return store;
}

struct Outcome {
  std::string error;
  std::string echoed;
  uint16_t suite = 0;
};

// A TCP connection to 127.0.0.1:port on the calling coroutine's executor.
asio::awaitable<asio::ip::tcp::socket> dialLoopback(int port, std::error_code& ec) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
                           asio::redirect_error(asio::use_awaitable, ec));
  co_return s;
}

// Dials `port`, handshakes as a Chrome-shaped client naming `name`, sends `text` and reads until as
// many lines came back.
Outcome talk(int port, const std::string& name, const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  asio::io_context io;
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::error_code ec;
        auto s = co_await dialLoopback(port, ec);
        if (ec) {
          out.error = ec.message();
          co_return;
        }
        auto opts = chromeHandshake(name, {}, chainCheck(storeWith(pki().ca), name));
        auto t = co_await Tls13Stream::connect(std::move(s), std::move(*opts), limit, out.error);
        if (!t) co_return;
        out.suite = t->suite();
        co_await t->writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()), ec);
        uint8_t buf[256];
        const auto lines = std::count(line.begin(), line.end(), '\n');
        while (!ec && std::count(out.echoed.begin(), out.echoed.end(), '\n') < lines) {
          size_t n = co_await t->read(buf, ec);
          out.echoed.append(reinterpret_cast<char*>(buf), n);
        }
        if (ec) out.error = ec.message();
      },
      asio::detached);
  io.run();
  return out;
}

struct SuiteCase {
  const char* name;
  uint16_t code;
  bool rsa;
};

class Tls13AgainstOpenssl : public testing::TestWithParam<SuiteCase> {};

TEST_P(Tls13AgainstOpenssl, HandshakesAndEchoes) {
  const SuiteCase& c = GetParam();
  SServer server(c.rsa ? pki().rsaCert : pki().ecCert, c.rsa ? pki().rsaKey : pki().ecKey, c.name);
  // More than one record each way, so sequence numbers move; s_server reverses each line.
  std::string text, want;
  for (int i = 0; i < 40; ++i) {
    std::string line = fmt::format("{:04} velmora ", i) + std::string(1000, char('a' + i % 26));
    text += line + "\n";
    want += std::string(line.rbegin(), line.rend()) + "\n";
  }
  Outcome o = talk(server.port(), "line.velmora.test", text);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.suite, c.code);
  EXPECT_EQ(o.echoed.size(), want.size());
  EXPECT_TRUE(o.echoed == want);
}

INSTANTIATE_TEST_SUITE_P(Suites, Tls13AgainstOpenssl,
                         testing::Values(SuiteCase{"TLS_AES_128_GCM_SHA256", 0x1301, false}, SuiteCase{"TLS_AES_256_GCM_SHA384", 0x1302, false},
                                         SuiteCase{"TLS_CHACHA20_POLY1305_SHA256", 0x1303, false},
                                         SuiteCase{"TLS_AES_128_GCM_SHA256", 0x1301, true}),
                         [](const testing::TestParamInfo<SuiteCase>& i) { return fmt::format("{:04x}{}", i.param.code, i.param.rsa ? "_rsa" : "_ecdsa"); });

TEST(Tls13AgainstOpensslNames, ACertificateForAnotherNameIsRefused) {
  SServer server(pki().ecCert, pki().ecKey, "TLS_AES_128_GCM_SHA256");
  Outcome o = talk(server.port(), "other.velmora.test", "x\n");
  EXPECT_EQ(o.error, "tls handshake: certificate verify failed: hostname mismatch");
}

// A server given as an address is never named in server_name: s_server ends any handshake whose
// server_name is not its own name with a fatal alert, and says which extensions it received.
TEST(Tls13AgainstOpensslNames, AnAddressIsNeverSentAsServerName) {
  struct Case {
    const char* name;
    bool named;
  };
  for (const Case& c : {Case{"line.velmora.test", true}, Case{"127.0.0.1", false}, Case{"::1", false}}) {
    SCOPED_TRACE(c.name);
    SServer server(pki().ecCert, pki().ecKey, "TLS_AES_128_GCM_SHA256", false,
                   {"-rev", "-tlsextdebug", "-servername", "line.velmora.test", "-servername_fatal", "-cert2", pki().ecCert, "-key2",
                    pki().ecKey});
    Outcome o = talk(server.port(), c.name, "x\n");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.echoed, "x\n");
    // It writes what it received once the handshake is done.
    for (int i = 0; i < 100 && server.output().find("CONNECTION ESTABLISHED") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string seen = server.output();
    ASSERT_NE(seen.find("CONNECTION ESTABLISHED"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("TLS client extension \"server name\"") != std::string::npos, c.named) << seen;
  }
}

// s_server writes records as large as TLS allows (16,384 bytes of plaintext): the handshake's
// with a certificate over 16 KiB, and with -WWW a file's; every byte must arrive. (One byte
// more is refused: PlaintextOverTheLimit above, ARecordOverThePlaintextLimitEndsTheStream below.)
TEST(Tls13AgainstOpensslRecords, FullSizeRecordsAreTaken) {
  std::string file(200000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  std::ofstream(pki().dir + "/large.txt") << file;
  SServer server(pki().bigCert, pki().ecKey, "TLS_AES_128_GCM_SHA256", false, {"-WWW"});
  asio::io_context io;
  std::string error, got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::error_code ec;
        auto s = co_await dialLoopback(server.port(), ec);
        auto check = chainCheck(storeWith(pki().ca), "line.velmora.test");
        auto t = co_await Tls13Stream::connect(std::move(s), std::move(*chromeHandshake("line.velmora.test", {}, check)), std::chrono::seconds(5), error);
        if (!t) co_return;
        const std::string request = "GET /large.txt HTTP/1.0\r\n\r\n";
        co_await t->writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()), ec);
        std::vector<uint8_t> buf(1 << 16);
        while (!ec) {
          const size_t n = co_await t->read(buf, ec);
          got.append(reinterpret_cast<char*>(buf.data()), n);
        }
        // s_server closes without close_notify, which reads as a cut: only another error counts.
        if (ec && got.size() < file.size()) error = ec.message();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(error, "");
  const size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << got.substr(0, 200);
  EXPECT_EQ(got.size() - body - 4, file.size());
  EXPECT_TRUE(got.compare(body + 4, std::string::npos, file) == 0);
}

// s_server in its interactive mode: lines on its standard input go to the client, "K" makes it
// send a KeyUpdate that asks for ours; what it receives lands in `out`.
TEST(Tls13AgainstOpensslKeyUpdate, FollowsTheServersKeyAndAnswersWithItsOwn) {
  const std::string out = pki().dir + "/keyupdate.out";
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    const int f = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, 1);
    ::dup2(f, 2);
    ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki().ecCert.c_str(), "-key", pki().ecKey.c_str(),
             "-tls1_3", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  auto serverSaw = [&](const std::string& what) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream f(out);
      std::stringstream ss;
      ss << f.rdbuf();
      if (ss.str().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  const int port = acceptedPort(out);
  ASSERT_NE(port, 0) << readText(out);
  asio::io_context io;
  std::string error, got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::error_code ec;
        auto s = co_await dialLoopback(port, ec);
        auto t = co_await Tls13Stream::connect(std::move(s), std::move(*chromeHandshake("line.velmora.test", {}, nullptr)), std::chrono::seconds(5), error);
        if (!t) co_return;
        const std::string hello = "hello\n", reply = "reply\n";
        co_await t->writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()), ec);
        uint8_t buf[256];
        while (!ec && got.find("after\n") == std::string::npos) {
          const size_t n = co_await t->read(buf, ec);
          got.append(reinterpret_cast<char*>(buf), n);
        }
        if (ec) error = ec.message();
        co_await t->writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), ec);
        asio::steady_timer wait(io, std::chrono::seconds(3));
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      },
      asio::detached);
  std::thread client([&] { io.run(); });
  EXPECT_TRUE(serverSaw("hello"));
  // One line per read of s_server's, or "K" is taken for data.
  ASSERT_EQ(::write(in[1], "K\n", 2), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::write(in[1], "after\n", 6), 6);
  EXPECT_TRUE(serverSaw("reply")) << "the server could not read us after its key update";
  io.stop();
  client.join();
  ::close(in[1]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(error, "");
  EXPECT_NE(got.find("after\n"), std::string::npos);
}

// A server that takes the hello and then sends only `reply` (maybe nothing), then waits or closes.
void stallingServer(asio::ip::tcp::acceptor& a, Bytes reply, bool closeAfter) {
  asio::co_spawn(
      a.get_executor(),
      [&a, reply, closeAfter]() -> asio::awaitable<void> {
        std::error_code ec;
        auto s = co_await a.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        uint8_t buf[4096];
        co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (!reply.empty()) co_await asio::async_write(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
        if (closeAfter) co_return;
        asio::steady_timer t(a.get_executor(), std::chrono::seconds(5));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      },
      asio::detached);
}

TEST(Tls13Stalls, AServerThatStopsMidHandshakeMeetsTheTimeLimit) {
  for (const auto& [reply, closeAfter, want] : {std::tuple{Bytes{}, false, "tls handshake: i/o timeout"},
                                                std::tuple{Bytes(kServerHelloRecord.begin(), kServerHelloRecord.begin() + 30), false, "tls handshake: i/o timeout"},
                                                std::tuple{Bytes{}, true, "tls handshake: connection closed by the server"}}) {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    stallingServer(a, reply, closeAfter);
    std::string error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::ip::tcp::socket s(io);
          std::error_code ec;
          co_await s.async_connect(a.local_endpoint(), asio::redirect_error(asio::use_awaitable, ec));
          auto opts = chromeHandshake("line.velmora.test", {}, nullptr);
          auto t = co_await Tls13Stream::connect(std::move(s), std::move(*opts), std::chrono::milliseconds(300), error);
          EXPECT_EQ(t, nullptr);
          io.stop();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(4));
    EXPECT_EQ(error, want);
  }
}

// ---- large receive batches on bulk downloads

// After a bulk read raises the socket's low-water mark, a peer that then sends only a few
// bytes must still be heard: the mark comes down again by itself instead of leaving the
// reader waiting for bytes that never come.
TEST(RecvBatch, AShortTailAfterABulkReadIsStillDelivered) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket writer(io), reader(io);
  writer.connect(a.local_endpoint());
  a.accept(reader);
  reader.non_blocking(true);
  RecvBatch batch(io.get_executor(), reader.native_handle());
  const Bytes bulk(48 * 1024, 0x5a);
  asio::write(writer, asio::buffer(bulk));
  std::vector<uint8_t> buf(256 * 1024);
  size_t got = 0;
  std::error_code ec;
  while (got < bulk.size()) {
    reader.wait(asio::socket_base::wait_read);
    got += reader.read_some(asio::buffer(buf.data() + got, buf.size() - got), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  batch.afterRead(got);
  ASSERT_TRUE(batch.raised());
  int mark = 0;
  socklen_t len = sizeof mark;
  ASSERT_EQ(::getsockopt(reader.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, &len), 0);
  EXPECT_EQ(mark, RecvBatch::kLowWater);

  asio::write(writer, asio::buffer("tail", 4));
  std::string tail;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::error_code e;
        batch.beforeWait();
        co_await reader.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, e));
        char t[16];
        const size_t n = reader.read_some(asio::buffer(t), e);
        tail.assign(t, n);
        io.stop();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(tail, "tail");
  EXPECT_FALSE(batch.raised());
  // Stopping hands the descriptor back with the kernel's default mark.
  batch.afterRead(bulk.size());
  batch.stop();
  ASSERT_EQ(::getsockopt(reader.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, &len), 0);
  EXPECT_EQ(mark, 1);
}

// Both TLS streams, through a bulk echo and then one short line: every byte comes back, and the
// short line is not held back by the raised mark the bulk left behind.
// Every way a TLS stream comes about: our own handshake; OpenSSL's TLS 1.3 handshake handed
// over to our record layer; OpenSSL's TLS 1.2 throughout.
TEST(RecvBatch, EveryTlsStreamDeliversAShortReplyAfterABulkOne) {
  for (const int way : {0, 1, 2}) {
    const bool ours = way == 0, tls12 = way == 2;
    SCOPED_TRACE(ours ? "our handshake" : tls12 ? "OpenSSL's TLS 1.2" : "OpenSSL's TLS 1.3 handshake, then ours");
    SServer server(pki().ecCert, pki().ecKey, tls12 ? "ECDHE-ECDSA-AES128-GCM-SHA256" : "TLS_AES_128_GCM_SHA256", tls12);
    std::string bulk, bulkWant;
    for (int i = 0; i < 90; ++i) {
      std::string line = fmt::format("{:04} ", i) + std::string(1000, char('a' + i % 26));
      bulk += line + "\n";
      bulkWant += std::string(line.rbegin(), line.rend()) + "\n";
    }
    asio::io_context io;
    std::string error, echoed, tail;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::error_code ec;
          auto s = co_await dialLoopback(server.port(), ec);
          std::unique_ptr<Stream> t;
          if (ours) {
            t = co_await Tls13Stream::connect(std::move(s), std::move(*chromeHandshake("line.velmora.test", {}, nullptr)),
                                              std::chrono::seconds(5), error);
          } else {
            TlsConfig c;
            c.serverName = "line.velmora.test";
            c.insecure = true;
            auto ctx = TlsClientContext::make(c, "127.0.0.1");
            if (!ctx) {
              error = ctx.error();
              co_return;
            }
            t = co_await TlsStream::connect(std::move(s), **ctx, std::chrono::seconds(5), error);
          }
          if (!t) co_return;
          if ((dynamic_cast<TlsStream*>(t.get()) != nullptr) != tls12) {
            error = "the stream is not of the expected kind";
            co_return;
          }
          auto send = [&](const std::string& text) {
            return t->writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), ec);
          };
          co_await send(bulk);
          // Let the whole echo pile up, so the first reads are bulk-sized.
          asio::steady_timer pause(io, std::chrono::milliseconds(300));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          std::vector<uint8_t> buf(64 * 1024);
          while (!ec && echoed.size() < bulkWant.size()) {
            const size_t n = co_await t->read(buf, ec);
            echoed.append(reinterpret_cast<char*>(buf.data()), n);
          }
          co_await send("tail\n");
          while (!ec && tail.find('\n') == std::string::npos) {
            const size_t n = co_await t->read(buf, ec);
            tail.append(reinterpret_cast<char*>(buf.data()), n);
          }
          if (ec) error = ec.message();
          io.stop();
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(echoed == bulkWant) << echoed.size() << " of " << bulkWant.size() << " bytes";
    EXPECT_EQ(tail, "liat\n");
  }
}

// Only close_notify ends a TLS stream; a bare TCP end after the data is an abort, since anyone
// on the path can send one and VLESS has no framing of its own to notice a cut.
TEST(Tls13Stream, OnlyCloseNotifyIsAnOrdinaryEnd) {
  for (const bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "close_notify, then FIN" : "FIN alone");
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket ours(io), theirs(io);
    ours.connect(acceptor.local_endpoint());
    theirs = acceptor.accept();
    const Bytes c(32, 0x11), s(32, 0x22);
    // The peer is a stream with the directions' secrets swapped.
    auto client = Tls13Stream::adopt(std::move(ours), 0x1301, c, s, "");
    auto server = Tls13Stream::adopt(std::move(theirs), 0x1301, s, c, "");
    ASSERT_TRUE(client && server);
    std::string got;
    std::error_code end;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      std::error_code ec;
      const std::string data = "the whole body";
      co_await server->writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), ec);
      if (closeNotify) server->shutdownWrite();
      server->close();
      std::vector<uint8_t> buf(1024);
      for (;;) {
        const size_t n = co_await client->read(buf, ec);
        got.append(reinterpret_cast<char*>(buf.data()), n);
        if (ec) break;
      }
      end = ec;
    }, asio::detached);
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(got, "the whole body");
    if (closeNotify) {
      EXPECT_EQ(end, asio::error::eof);
    } else {
      EXPECT_TRUE(end);
      EXPECT_NE(end, asio::error::eof) << "a bare TCP end read as the end of the data";
    }
  }
}

// After the handshake too: a record of 16,384 bytes of plaintext is taken, one of 16,385 (still
// under the ciphertext limit) ends the stream. The peer seals with RFC 8448's server
// application key, so the records are made without our code.
TEST(Tls13Stream, ARecordOverThePlaintextLimitEndsTheStream) {
  const Bytes serverSecret = hex("a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
  const Bytes key = hex("9f02283b6c9c07efc26bb9f2ac92e356"), iv = hex("cf782b88dd83549aadf1e984");
  auto record = [&](size_t plaintext, uint8_t seq) {
    Bytes plain(plaintext, 'p');
    plain.push_back(kApplicationData);
    const size_t len = plain.size() + 16;
    const Bytes header{0x17, 0x03, 0x03, uint8_t(len >> 8), uint8_t(len)};
    Bytes nonce = iv;
    nonce.back() ^= seq;
    return cat({header, gcm(true, header, plain, key, nonce)});
  };
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket ours(io);
  ours.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket theirs = acceptor.accept();
  auto client = Tls13Stream::adopt(std::move(ours), 0x1301, Bytes(32, 0x11), serverSecret, "");
  ASSERT_TRUE(client);
  asio::write(theirs, asio::buffer(cat({record(16384, 0), record(16385, 1)})));
  size_t got = 0;
  std::error_code end;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(1 << 16);
    std::error_code ec;
    while (!ec) got += co_await client->read(buf, ec);
    end = ec;
  }, asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(got, 16384u);
  EXPECT_EQ(end, std::make_error_code(std::errc::protocol_error));
}

}  // namespace
}  // namespace vlm::core::tls13
