/*
 * Drives the client side of a TLS 1.3 handshake without doing any I/O: the caller sends what start
 * returns, hands received bytes to feed and sends what feed appends to `out`. feed splits records,
 * decrypts them once ServerHello has set the keys, gathers handshake messages in buffer_ and
 * passes them to onServerHello or onProtectedMessage, which move state_ forward. The transcript
 * must get messages in wire order, since the secrets, the server's signature and both Finished
 * values depend on it. After Done, takeEstablished hands over the results.
 */
#include "tls13/handshake.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vlm::core::tls13 {

// On success the caller owns the certificates and must free each with X509_free; ClientHandshake
// does so in its destructor. One bad entry refuses the whole chain.
std::expected<std::vector<X509*>, std::string> parseChain(const std::vector<ByteView>& ders) {
  std::vector<X509*> chain;
  // The chain holds raw pointers, so every refusal has to release what was parsed so far.
  auto refuse = [&chain] {
    for (X509* x : chain) X509_free(x);
    return std::unexpected(std::string("the server sent a certificate that does not parse"));
  };
  for (ByteView der : ders) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return refuse();
    // Stored before the remaining checks, so that refuse frees this certificate as well.
    chain.push_back(x);
    // d2i_X509 moves p past what it read; stopping short of the end means extra bytes follow the
    // certificate.
    if (p != der.data() + der.size()) return refuse();
    // Re-encoding must give back the very bytes: a lenient parse of a non-canonical encoding
    // is exactly where two libraries can disagree about what the certificate says.
    unsigned char* out = nullptr;
    int len = i2d_X509(x, &out);
    // A failed encoding gives a negative length, which cannot equal the input size, so memcmp is
    // not reached with a null buffer.
    bool same = len == static_cast<int>(der.size()) && std::memcmp(out, der.data(), der.size()) == 0;
    OPENSSL_free(out);
    if (!same) return refuse();
  }
  return chain;
}
namespace {

// Whether our own ClientHello lists `scheme` in its signature_algorithms extension.
bool offersSignatureScheme(const Bytes& ch, uint16_t scheme) {
  auto u16 = [&](size_t at) { return static_cast<uint16_t>((uint16_t(ch[at]) << 8) | ch[at + 1]); };
  size_t at = 4 + 2 + 32;  // header, version, random
  if (at >= ch.size()) return false;
  at += 1 + ch[at];  // session id
  if (at + 2 > ch.size()) return false;
  at += 2 + u16(at);  // cipher suites
  if (at >= ch.size()) return false;
  at += 1 + ch[at];  // compression methods
  if (at + 2 > ch.size()) return false;
  // The end of the extensions is the declared one or the end of the buffer, whichever comes first,
  // so a length that is too large cannot lead past the hello.
  const size_t end = std::min(ch.size(), at + 2 + u16(at));
  at += 2;
  while (at + 4 <= end) {
    const uint16_t type = u16(at);
    const size_t len = u16(at + 2);
    at += 4;
    if (at + len > end) return false;
    // Extension 13 is signature_algorithms: a two-byte list length, then two-byte schemes. For 00
    // 04 04 03 08 04 the loop compares 0403 and 0804, then stops.
    if (type == 13 && len >= 2) {
      const size_t listEnd = std::min(at + len, at + 2 + u16(at));
      for (size_t i = at + 2; i + 2 <= listEnd; i += 2) {
        if (u16(i) == scheme) return true;
      }
      return false;
    }
    at += len;
  }
  return false;
}

// Handshake messages longer than this are refused rather than buffered (certificate chains
// of real sites stay far below it).
constexpr size_t kMaxMessage = 1 << 16;

}  // namespace

// Gives the name with its number, such as "decode_error (50)"; a code not listed here comes out as
// "alert 90".
std::string alertName(uint8_t d) {
  const char* name = nullptr;
  switch (d) {
    case 0: name = "close_notify"; break;
    case 10: name = "unexpected_message"; break;
    case 20: name = "bad_record_mac"; break;
    case 40: name = "handshake_failure"; break;
    case 42: name = "bad_certificate"; break;
    case 47: name = "illegal_parameter"; break;
    case 48: name = "unknown_ca"; break;
    case 50: name = "decode_error"; break;
    case 51: name = "decrypt_error"; break;
    case 70: name = "protocol_version"; break;
    case 80: name = "internal_error"; break;
    case 109: name = "missing_extension"; break;
    case 110: name = "unsupported_extension"; break;
    case 112: name = "unrecognized_name"; break;
    case 120: name = "no_application_protocol"; break;
    default: return fmt::format("alert {}", d);
  }
  return fmt::format("{} ({})", name, d);
}

ClientHandshake::ClientHandshake(HandshakeOptions o) : o_(std::move(o)) {}

// The traffic secrets in done_ are not wiped here, as they normally belong to whoever called
// takeEstablished.
ClientHandshake::~ClientHandshake() {
  for (X509* c : chain_) X509_free(c);
  wipe(handshakeSecret_);
  wipe(clientHandshakeSecret_);
  wipe(serverHandshakeSecret_);
  OPENSSL_cleanse(o_.key.priv.data(), o_.key.priv.size());
}

// Wraps the hello in one plaintext record. The header carries version 0x0301, the legacy value for
// a first ClientHello, and a two-byte length: 517 bytes become 02 05. Call it before feed, which
// expects the state set here.
Bytes ClientHandshake::start() {
  Bytes out{kHandshake, 0x03, 0x01, static_cast<uint8_t>(o_.clientHello.size() >> 8), static_cast<uint8_t>(o_.clientHello.size())};
  out.insert(out.end(), o_.clientHello.begin(), o_.clientHello.end());
  state_ = State::WaitServerHello;
  return out;
}

// Ends the handshake for good: later calls to feed return Failed at once. Helpers that return bool
// use it as `return fail(...), false`.
ClientHandshake::Status ClientHandshake::fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
  return Status::Failed;
}

// `used` tells the caller how many bytes of `in` to drop; an incomplete record is left there and
// must be passed again with more data after it. `out` may hold bytes to send even when the result
// is Failed, namely the alert for a refused certificate. Records after the server's Finished are
// not consumed, so they remain for the connection's own reader.
ClientHandshake::Status ClientHandshake::feed(ByteView in, size_t& used, Bytes& out) {
  used = 0;
  if (state_ == State::Failed) return Status::Failed;
  if (state_ == State::Done) return Status::Done;
  while (true) {
    RecordView rec;
    std::string err;
    const Split s = splitRecord(in.subspan(used), rec, err);
    if (s == Split::NeedMore) return Status::NeedMore;
    if (s == Split::Bad) return fail(err);
    // Kept before `used` moves on, because openRecord needs the record header along with the body.
    const uint8_t* header = in.data() + used;
    used += rec.size;
    if (rec.type == kChangeCipherSpec) {
      // Sent by servers in middlebox compatibility mode; it means nothing, but only once.
      if (state_ == State::WaitServerHello || sawChangeCipherSpec_ || rec.body.size() != 1 || rec.body[0] != 1) {
        return fail("unexpected change_cipher_spec");
      }
      sawChangeCipherSpec_ = true;
      continue;
    }
    if (state_ == State::WaitServerHello) {
      if (rec.type == kAlert) {
        return fail(fmt::format("the server refused the handshake: {}", rec.body.size() == 2 ? alertName(rec.body[1]) : std::string("malformed alert")));
      }
      if (rec.type != kHandshake) return fail("unexpected record before ServerHello");
      buffer_.insert(buffer_.end(), rec.body.begin(), rec.body.end());
      HandshakeMessage m;
      const Take t = takeHandshakeMessage(buffer_, kMaxMessage, m);
      if (t == Take::Bad) return fail("handshake message over the size limit");
      // A message may span several records, so what has arrived stays in buffer_ until the rest
      // comes.
      if (t == Take::NeedMore) continue;
      if (m.type != kServerHello) return fail(fmt::format("expected ServerHello, got handshake message {}", m.type));
      if (!onServerHello(m)) return Status::Failed;
      const size_t taken = m.whole.size();
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(taken));
      // The keys change after ServerHello: nothing may share its record.
      if (!buffer_.empty()) return fail("handshake data after ServerHello in the same record");
      continue;
    }
    if (rec.type != kApplicationData) return fail("unprotected record after ServerHello");
    // A copy, since the input is read-only and the record is opened in this buffer.
    Bytes body(rec.body.begin(), rec.body.end());
    uint8_t type = 0;
    size_t len = 0;
    if (!openRecord(readHs_, header, body, type, len, err)) return fail(err);
    if (type == kAlert) {
      return fail(fmt::format("the server ended the handshake: {}", len == 2 ? alertName(body[1]) : std::string("malformed alert")));
    }
    if (type != kHandshake) return fail(fmt::format("record of type {} during the handshake", type));
    // The extra 4 leaves room for the message header, so a body of exactly kMaxMessage still fits.
    if (buffer_.size() + len > kMaxMessage + 4) return fail("handshake message over the size limit");
    buffer_.insert(buffer_.end(), body.begin(), body.begin() + static_cast<ptrdiff_t>(len));
    // One record may carry several messages, such as EncryptedExtensions and Certificate together,
    // so they are taken until a partial one or nothing is left.
    while (true) {
      HandshakeMessage m;
      const Take t = takeHandshakeMessage(buffer_, kMaxMessage, m);
      if (t == Take::Bad) return fail("handshake message over the size limit");
      if (t == Take::NeedMore) break;
      if (!onProtectedMessage(m, out)) return Status::Failed;
      const size_t taken = m.whole.size();
      // Erased after the handler returns: `m` is still being read up to here, and its size is
      // saved first.
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(taken));
      if (state_ == State::Done) {
        // The server's traffic key changes after Finished, so nothing further may come under the
        // handshake key.
        if (!buffer_.empty()) return fail("handshake data after the server's Finished");
        return Status::Done;
      }
    }
  }
}

// Checks the answer against our own hello, agrees on the shared secret and derives the handshake
// keys for both directions. On success the records that follow can be decrypted.
bool ClientHandshake::onServerHello(const HandshakeMessage& m) {
  std::string err;
  auto sh = parseServerHello(m.body, err);
  if (!sh) return fail(err), false;
  if (sh->retryRequest) return fail("the server asked for another key share (HelloRetryRequest), which this client does not support"), false;
  if (sh->version != 0x0304) return fail("the server does not speak TLS 1.3"), false;
  // What we offered, read back from our own hello.
  const Bytes& ch = o_.clientHello;
  if (ch.size() < 4 + 2 + 32 + 1) return fail("malformed ClientHello"), false;
  // The session id length sits after 4 header, 2 version and 32 random bytes, at offset 38. With a
  // 32-byte id the cipher suite length is then at 39 + 32 = 71.
  const size_t sidLen = ch[38];
  if (ch.size() < 39 + sidLen + 2) return fail("malformed ClientHello"), false;
  if (sh->sessionId.size() != sidLen || !std::equal(sh->sessionId.begin(), sh->sessionId.end(), ch.begin() + 39)) {
    return fail("the server did not echo the session id"), false;
  }
  sessionEcho_ = sidLen > 0;
  const size_t suitesAt = 39 + sidLen;
  const size_t suitesLen = (size_t(ch[suitesAt]) << 8) | ch[suitesAt + 1];
  bool offered = false;
  for (size_t i = 0; i + 1 < suitesLen && suitesAt + 3 + i < ch.size(); i += 2) {
    if (((uint16_t(ch[suitesAt + 2 + i]) << 8) | ch[suitesAt + 3 + i]) == sh->suite) offered = true;
  }
  auto suite = suiteInfo(sh->suite);
  // Both tests are needed: the hello may list suites that suiteInfo does not know, and suiteInfo
  // knows suites that a given hello may not list.
  if (!offered || !suite) return fail(fmt::format("the server chose cipher suite {:04x}, which was not offered", sh->suite)), false;
  suite_ = *suite;
  Bytes shared = sharedSecret(o_.key, o_.hybrid.get(), sh->group, sh->keyShare, err);
  OPENSSL_cleanse(o_.key.priv.data(), o_.key.priv.size());  // needed for nothing else
  o_.hybrid.reset();
  if (shared.empty()) return fail(err), false;

  const EVP_MD* md = suite_.md;
  // The hash is not known until the suite is chosen, so the ClientHello is hashed now, followed by
  // ServerHello. The handshake secrets are bound to exactly these two messages.
  if (!transcript_.begin(md, ch)) return fail("hash unavailable"), false;
  transcript_.add(m.whole);
  // There is no PSK, so the early secret comes from zeros. It is stepped through "derived" over
  // the hash of nothing, and the result salts the extraction of the shared secret.
  const Bytes early = hkdfExtract(md, {}, {});
  const Bytes derived = expandLabel(md, early, "derived", hash(md, {}), suite_.hashLen);
  handshakeSecret_ = hkdfExtract(md, derived, shared);
  wipe(shared);
  const Bytes th = transcript_.digest();
  clientHandshakeSecret_ = expandLabel(md, handshakeSecret_, "c hs traffic", th, suite_.hashLen);
  serverHandshakeSecret_ = expandLabel(md, handshakeSecret_, "s hs traffic", th, suite_.hashLen);
  Bytes sk = expandLabel(md, serverHandshakeSecret_, "key", {}, suite_.keyLen);
  Bytes si = expandLabel(md, serverHandshakeSecret_, "iv", {}, 12);
  Bytes ck = expandLabel(md, clientHandshakeSecret_, "key", {}, suite_.keyLen);
  Bytes ci = expandLabel(md, clientHandshakeSecret_, "iv", {}, 12);
  // We read with the server's key and write with the client's; swapping them would make the first
  // protected record fail to open.
  const bool ok = readHs_.init(suite_.cipher, sk, si, false) && writeHs_.init(suite_.cipher, ck, ci, true);
  wipe(sk);
  wipe(ck);
  if (!ok) return fail("cipher unavailable"), false;
  state_ = State::WaitEncryptedExtensions;
  return true;
}

// Takes the messages in their fixed order, one state per message. A `break` means the type does
// not belong in this state and leads to the refusal at the end.
bool ClientHandshake::onProtectedMessage(const HandshakeMessage& m, Bytes& out) {
  std::string err;
  const EVP_MD* md = suite_.md;
  switch (state_) {
    case State::WaitEncryptedExtensions: {
      if (m.type != kEncryptedExtensions) break;
      auto ee = parseEncryptedExtensions(m.body, err);
      if (!ee) return fail(err), false;
      done_.alpn = ee->alpn;
      transcript_.add(m.whole);
      state_ = State::WaitCertificate;
      return true;
    }
    case State::WaitCertificate: {
      if (m.type == kCertificateRequest) return fail("the server asked for a client certificate"), false;
      if (m.type != kCertificate && m.type != kCompressedCertificate) break;
      // Servers that honour our compress_certificate offer (as browsers make them) send the
      // chain brotli-compressed; the transcript keeps the message as sent.
      std::optional<Bytes> inflated;
      if (m.type == kCompressedCertificate) {
        inflated = decompressCertificate(m.body, kMaxMessage, err);
        if (!inflated) return fail(err), false;
      }
      auto certs = parseCertificate(inflated ? ByteView(*inflated) : m.body, err);
      if (!certs) return fail(err), false;
      auto parsed = parseChain(std::vector<ByteView>(certs->begin(), certs->end()));
      if (!parsed) return fail(std::move(parsed.error())), false;
      chain_ = std::move(*parsed);
      transcript_.add(m.whole);
      // The callback answers with the reason for refusing, or an empty string to accept. It judges
      // the chain; proof that the server holds the leaf's key comes with CertificateVerify.
      if (o_.checkCertificate) {
        std::string why = o_.checkCertificate(chain_);
        if (!why.empty()) {
          // As a browser rejecting a certificate: certificate_unknown under the handshake key.
          const uint8_t alert[2] = {2, 46};
          sealRecord(writeHs_, kAlert, alert, out);
          return fail(std::move(why)), false;
        }
      }
      state_ = State::WaitCertificateVerify;
      return true;
    }
    case State::WaitCertificateVerify: {
      if (m.type != kCertificateVerify) break;
      auto cv = parseCertificateVerify(m.body, err);
      if (!cv) return fail(err), false;
      // A server may only sign with a scheme the hello offered; a weaker one it picked on its
      // own must not be taken just because the signature checks out.
      const bool realityProof = o_.acceptUnofferedEd25519 && cv->scheme == 0x0807;
      if (!realityProof && !offersSignatureScheme(o_.clientHello, cv->scheme)) {
        return fail(fmt::format("the server signed with scheme {:04x}, which was not offered", cv->scheme)), false;
      }
      // Taken before this message is added, because the signature covers the transcript up to and
      // including Certificate.
      const Bytes th = transcript_.digest();
      if (!verifyHandshakeSignature(chain_.front(), cv->scheme, th, cv->signature)) {
        return fail(fmt::format("the server's CertificateVerify (scheme {:04x}) does not verify", cv->scheme)), false;
      }
      transcript_.add(m.whole);
      state_ = State::WaitFinished;
      return true;
    }
    case State::WaitFinished: {
      if (m.type != kFinished) break;
      Bytes key = expandLabel(md, serverHandshakeSecret_, "finished", {}, suite_.hashLen);
      // As with the signature, the MAC covers everything before this message. It shows that the
      // server holds the handshake secret and saw the same messages.
      const Bytes expected = hmac(md, key, transcript_.digest());
      wipe(key);
      // CRYPTO_memcmp takes the same time wherever the bytes differ; the sizes are compared first
      // because it reads the full length from both sides.
      if (m.body.size() != expected.size() || CRYPTO_memcmp(m.body.data(), expected.data(), expected.size()) != 0) {
        return fail("the server's Finished does not match the handshake"), false;
      }
      transcript_.add(m.whole);
      // The application secrets and our own Finished both use the transcript up to the server's
      // Finished, so this hash is taken once, after adding it. Our Finished is not part of either.
      const Bytes th = transcript_.digest();
      const Bytes derived = expandLabel(md, handshakeSecret_, "derived", hash(md, {}), suite_.hashLen);
      Bytes master = hkdfExtract(md, derived, {});
      done_.suite = suite_;
      done_.clientSecret = expandLabel(md, master, "c ap traffic", th, suite_.hashLen);
      done_.serverSecret = expandLabel(md, master, "s ap traffic", th, suite_.hashLen);
      wipe(master);
      Bytes ckey = expandLabel(md, clientHandshakeSecret_, "finished", {}, suite_.hashLen);
      const Bytes verify = hmac(md, ckey, th);
      wipe(ckey);
      // The message length takes three bytes; a MAC of 32 or 48 bytes fits in the last one.
      Bytes fin{kFinished, 0, 0, static_cast<uint8_t>(verify.size())};
      fin.insert(fin.end(), verify.begin(), verify.end());
      // In middlebox compatibility mode (a session id was sent) a change_cipher_spec goes first.
      if (sessionEcho_) out.insert(out.end(), {kChangeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01});
      // Our Finished still goes out under the handshake key; the application keys are set up after
      // it and serve the data that follows.
      if (!sealRecord(writeHs_, kHandshake, fin, out)) return fail("cipher failure"), false;
      done_.read = trafficAead(suite_, done_.serverSecret, false);
      done_.write = trafficAead(suite_, done_.clientSecret, true);
      if (!done_.read || !done_.write) return fail("cipher unavailable"), false;
      state_ = State::Done;
      return true;
    }
    default: break;
  }
  return fail(fmt::format("unexpected handshake message {}", m.type)), false;
}

// The hello's key shares and the private keys in the options come from the same pairs and must
// stay together, or the shared secret will not match the server's. Null when either pair cannot be
// made. The options suit one handshake, as the random, session id and keys are fresh for each
// call.
std::optional<HandshakeOptions> chromeHandshake(const std::string& serverName, const std::vector<std::string>& alpn, CertificateCheck check) {
  auto key = x25519Generate();
  auto hybrid = hybridGenerate();
  if (!key || !hybrid) return std::nullopt;
  HelloOptions h;
  h.serverName = serverName;
  h.alpn = alpn;
  randomBytes(h.random);
  randomBytes(h.sessionId);
  h.keyShare = key->pub;
  h.hybridShare = hybrid->share();
  HandshakeOptions o;
  o.clientHello = buildChromeHello(h);
  o.key = *key;
  o.hybrid = std::move(hybrid);
  o.checkCertificate = std::move(check);
  OPENSSL_cleanse(key->priv.data(), key->priv.size());
  return o;
}

// Moves the result out, so call it once, after feed has returned Done; a second call would find
// the read and write protection gone.
Established ClientHandshake::takeEstablished() { return std::move(done_); }

}  // namespace vlm::core::tls13
