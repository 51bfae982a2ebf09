/*
 * Builds the ClientHello and parses the server's handshake messages from raw bytes. Writer and
 * Reader carry the wire format: Writer fills in nested length fields once their content is known,
 * and Reader checks bounds on each read. Incoming bytes are first cut into messages by
 * takeHandshakeMessage, whose `body` suits the parsers; a compressed certificate goes through
 * decompressCertificate and then parseCertificate. The parsers copy what they return, while
 * HandshakeMessage only points into the input, which must outlive it.
 */
#include "tls13/messages.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "net/address.hpp"

namespace vlm::core::tls13 {
namespace {

// Appends big-endian fields to a buffer. Length fields nest as a stack: each open() needs its own
// close(), innermost first, because close() takes the width from the top of widths_ and only the
// position from its argument.
class Writer {
 public:
  void u8(uint8_t v) { b_.push_back(v); }
  void u16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v >> 8));
    b_.push_back(static_cast<uint8_t>(v));
  }
  void bytes(ByteView v) { b_.insert(b_.end(), v.begin(), v.end()); }
  void text(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  // Opens a length field of `width` bytes, filled in by close().
  size_t open(int width) {
    const size_t at = b_.size();
    b_.insert(b_.end(), static_cast<size_t>(width), 0);
    widths_.push_back(width);
    return at;
  }
  void close(size_t at) {
    const int width = widths_.back();
    widths_.pop_back();
    // Counts what was written after the field itself. Opened at 4 with width 2 and followed by 3
    // bytes, the buffer is 9 long, so 9 - 4 - 2 = 3 is stored as 00 03.
    const size_t len = b_.size() - at - static_cast<size_t>(width);
    for (int i = 0; i < width; ++i) b_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (8 * (width - 1 - i)));
  }
  Bytes take() { return std::move(b_); }

 private:
  Bytes b_;
  std::vector<int> widths_;
};

// A bounds-checked cursor over borrowed bytes. A read that does not fit returns false, so callers
// chain reads with || in wire order and stop at the first failure. Views handed out point into the
// input.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  bool u8(uint8_t& v) {
    if (left() < 1) return fail();
    v = in_[at_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return fail();
    v = static_cast<uint16_t>((in_[at_] << 8) | in_[at_ + 1]);
    at_ += 2;
    return true;
  }
  bool u24(uint32_t& v) {
    if (left() < 3) return fail();
    v = (uint32_t(in_[at_]) << 16) | (uint32_t(in_[at_ + 1]) << 8) | in_[at_ + 2];
    at_ += 3;
    return true;
  }
  bool take(size_t n, ByteView& out) {
    // Comparing with what is left, rather than adding n to at_, cannot overflow. at_ never passes
    // the end, so left() cannot wrap either.
    if (left() < n) return fail();
    out = in_.subspan(at_, n);
    at_ += n;
    return true;
  }
  // A vector with a length prefix of `width` bytes.
  bool vec(int width, ByteView& out) {
    // Widths 1 and 2 are matched by name; any other value is read as 3 bytes. A prefix that claims
    // more than is left fails in take().
    uint32_t n = 0;
    if (width == 1) {
      uint8_t v = 0;
      if (!u8(v)) return false;
      n = v;
    } else if (width == 2) {
      uint16_t v = 0;
      if (!u16(v)) return false;
      n = v;
    } else if (!u24(n)) {
      return false;
    }
    return take(n, out);
  }
  size_t left() const { return in_.size() - at_; }
  // Parsers end with this check so that bytes after the last field are refused instead of ignored.
  bool done() const { return at_ == in_.size(); }

 private:
  bool fail() { return false; }
  ByteView in_;
  size_t at_ = 0;
};

// The trust anchor identifiers the browser advertises (extension 0xca34): a fixed list in a
// given browser build, sent whatever the server.
constexpr uint8_t kTrustAnchorIds[] = {
    0x00, 0xb8, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x01, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x06, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0d, 0x05, 0x82, 0xdf,
    0x13, 0x02, 0x0e, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0f, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x12, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x13, 0x05, 0x82,
    0xdf, 0x13, 0x02, 0x14, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x07, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x08, 0x08,
    0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x09, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0a, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b,
    0x2d, 0x01, 0x0b, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0c, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0d, 0x08, 0x83,
    0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x12, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x13, 0x04, 0xd6, 0x79, 0x09, 0x01, 0x04, 0xd6,
    0x79, 0x09, 0x04, 0x04, 0xd6, 0x79, 0x09, 0x05, 0x04, 0xd6, 0x79, 0x09, 0x06, 0x04, 0xd6, 0x79, 0x09, 0x07, 0x04, 0xd6, 0x79, 0x09, 0x08,
    0x04, 0xd6, 0x79, 0x09, 0x0a, 0x04, 0xd6, 0x79, 0x09, 0x0b, 0x04, 0xd6, 0x79, 0x09, 0x0c, 0x04, 0xd6, 0x79, 0x09, 0x0d, 0x04, 0xd6, 0x79,
    0x09, 0x0f};
static_assert(sizeof kTrustAnchorIds == 186);

// Keeps the high nibble of a random byte, sets the low one to a, and repeats the byte: 0x3c gives
// 0x3a, then 0x3a3a. That leaves sixteen possible values, so two draws can well collide.
uint16_t grease(uint8_t r) {
  const uint16_t nibble = static_cast<uint16_t>((r & 0xf0) | 0x0a);
  return static_cast<uint16_t>((nibble << 8) | nibble);
}

// A ServerHello whose random equals these bytes is a HelloRetryRequest, which has no message type
// of its own.
constexpr uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                                      0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Walks an extension block, refusing duplicates.
template <class F>
bool forEachExtension(ByteView block, std::string& error, F&& f) {
  Reader r(block);
  std::set<uint16_t> seen;
  while (!r.done()) {
    uint16_t type = 0;
    ByteView data;
    if (!r.u16(type) || !r.vec(2, data)) {
      error = "truncated extension";
      return false;
    }
    // Checked before the callback runs, so a repeated extension can't overwrite a value already
    // taken from the first.
    if (!seen.insert(type).second) {
      error = fmt::format("extension {} twice", type);
      return false;
    }
    // The callback must set `error` itself before returning false; nothing is filled in here.
    if (!f(type, data)) return false;
  }
  return true;
}

}  // namespace

Bytes buildChromeHello(const HelloOptions& o) {
  uint8_t r[8];
  randomBytes(r);
  const uint16_t greaseSuite = grease(r[0]);
  const uint16_t greaseGroup = grease(r[1]);
  const uint16_t greaseVersion = grease(r[2]);
  const uint16_t greaseFirst = grease(r[3]);
  const uint16_t greaseScheme = grease(r[5]);
  uint16_t greaseLast = grease(r[4]);
  // Flipping the lowest bit of each high nibble keeps the GREASE form: 0x3a3a becomes 0x2a2a.
  if (greaseLast == greaseFirst) greaseLast ^= 0x1010;  // two GREASE extensions never share a value

  // The later test for "h2" reads this list, not o.alpn, so the default list brings the
  // application_settings extension too.
  std::vector<std::string> alpn = o.alpn.empty() ? std::vector<std::string>{"h2", "http/1.1"} : o.alpn;
  // SNI carries host names only, so an IP literal leaves the extension out.
  const bool sni = !o.serverName.empty() && !IpAddr::parse(o.serverName);

  // Each extension as its own block, so they can be shuffled as Chrome does.
  std::vector<Bytes> exts;
  // Wraps a body in its type and a two-byte length and keeps it as a separate block. An empty body
  // still gives four bytes: type 23 becomes 00 17 00 00.
  auto ext = [&](uint16_t type, auto&& body) {
    Writer w;
    w.u16(type);
    const size_t len = w.open(2);
    body(w);
    w.close(len);
    exts.push_back(w.take());
  };
  if (sni) {
    ext(0, [&](Writer& w) {
      // Three lengths nest here. For a 9-character name the name length is 9, the list 1 + 2 + 9 =
      // 12 and the extension 2 + 12 = 14.
      const size_t list = w.open(2);
      w.u8(0);
      const size_t name = w.open(2);
      w.text(o.serverName);
      w.close(name);
      w.close(list);
    });
  }
  ext(23, [](Writer&) {});                  // extended_master_secret
  ext(0xff01, [](Writer& w) { w.u8(0); });  // renegotiation_info
  ext(10, [&](Writer& w) {                  // supported_groups
    const size_t l = w.open(2);
    for (uint16_t g : {greaseGroup, kGroupX25519MLKEM768, kGroupX25519, uint16_t(0x0017), uint16_t(0x0018)}) w.u16(g);
    w.close(l);
  });
  ext(11, [](Writer& w) {  // ec_point_formats: uncompressed
    w.u8(1);
    w.u8(0);
  });
  ext(35, [](Writer&) {});  // session_ticket
  ext(16, [&](Writer& w) {  // ALPN
    const size_t l = w.open(2);
    for (const auto& p : alpn) {
      const size_t pl = w.open(1);
      w.text(p);
      w.close(pl);
    }
    w.close(l);
  });
  ext(5, [](Writer& w) {  // status_request: OCSP, no responders, no extensions
    w.u8(1);
    w.u16(0);
    w.u16(0);
  });
  ext(13, [&](Writer& w) {  // signature_algorithms: GREASE, ML-DSA-44/65/87, then the classic eight
    const size_t l = w.open(2);
    for (uint16_t s : {greaseScheme, uint16_t(0x0904), uint16_t(0x0905), uint16_t(0x0906), uint16_t(0x0403), uint16_t(0x0804),
                       uint16_t(0x0401), uint16_t(0x0503), uint16_t(0x0805), uint16_t(0x0501), uint16_t(0x0806), uint16_t(0x0601)}) {
      w.u16(s);
    }
    w.close(l);
  });
  ext(18, [](Writer&) {});  // signed_certificate_timestamp
  ext(51, [&](Writer& w) {  // key_share: a GREASE share, X25519MLKEM768, then X25519
    const size_t l = w.open(2);
    // Reuses the group listed in supported_groups, because a share may only be sent for a listed
    // group. Shares also keep that list's order. With this one-byte dummy the list is 5 + (4 +
    // 1216) + (4 + 32) = 1261 bytes.
    w.u16(greaseGroup);
    w.u16(1);
    w.u8(0);
    w.u16(kGroupX25519MLKEM768);
    w.u16(static_cast<uint16_t>(o.hybridShare.size()));
    w.bytes(o.hybridShare);
    w.u16(kGroupX25519);
    w.u16(32);
    w.bytes(o.keyShare);
    w.close(l);
  });
  ext(45, [](Writer& w) {  // psk_key_exchange_modes: psk_dhe_ke
    w.u8(1);
    w.u8(1);
  });
  ext(43, [&](Writer& w) {  // supported_versions
    const size_t l = w.open(1);
    w.u16(greaseVersion);
    // TLS 1.2 is offered as well, so a server may pick it; parseServerHello then leaves `version`
    // at 0 for the caller to judge.
    w.u16(0x0304);
    w.u16(0x0303);
    w.close(l);
  });
  ext(27, [](Writer& w) {  // compress_certificate: brotli
    w.u8(2);
    w.u16(2);
  });
  if (std::find(alpn.begin(), alpn.end(), "h2") != alpn.end()) {
    ext(0x44cd, [](Writer& w) {  // application_settings (its new codepoint) for h2
      const size_t l = w.open(2);
      w.u8(2);
      w.text("h2");
      w.close(l);
    });
  }
  ext(0xca34, [](Writer& w) { w.bytes(kTrustAnchorIds); });
  ext(0xfe0d, [&](Writer& w) {  // a GREASE encrypted_client_hello, as Chrome sends without ECH configs
    uint8_t pick[2];
    randomBytes(pick);
    w.u8(0);       // outer
    w.u16(0x0001);  // HKDF-SHA256
    w.u16(0x0001);  // AES-128-GCM
    w.u8(pick[0]);  // config id
    uint8_t enc[32];
    randomBytes(enc);
    w.u16(32);
    w.bytes(enc);
    // Draws one of four sizes, 128, 160, 192 or 224 bytes plus the tag. Nothing is encrypted: the
    // content is random.
    std::vector<uint8_t> payload(128 + 32 * (pick[1] % 4) + kTagLen);
    randomBytes(payload);
    w.u16(static_cast<uint16_t>(payload.size()));
    w.bytes(payload);
  });
  // Fisher-Yates with fresh randomness per connection.
  std::vector<uint8_t> shuffle(exts.size() * 4);
  randomBytes(shuffle);
  // Each round fixes slot i - 1 with a pick from 0 to i - 1, using its own four random bytes. With
  // i = 17 and v = 40, 40 % 17 = 6, so slots 16 and 6 swap. The two outer GREASE extensions are
  // not in `exts`, which keeps them at the ends.
  for (size_t i = exts.size(); i > 1; --i) {
    uint32_t v = 0;
    std::memcpy(&v, shuffle.data() + 4 * (i - 1), 4);
    std::swap(exts[i - 1], exts[v % i]);
  }

  Writer w;
  w.u8(kClientHello);
  const size_t msg = w.open(3);
  // The legacy version field stays at TLS 1.2 in TLS 1.3; the real offer is in supported_versions.
  w.u16(0x0303);
  w.bytes(o.random);
  // kSessionIdOffset counts the fields up to here: 4 header, 2 version, 32 random and this length
  // byte, 39 in all. Changing anything before the session id means changing that constant.
  w.u8(32);
  w.bytes(o.sessionId);
  const size_t suites = w.open(2);
  for (uint16_t s : {greaseSuite, uint16_t(0x1301), uint16_t(0x1302), uint16_t(0x1303), uint16_t(0xc02b), uint16_t(0xc02f),
                     uint16_t(0xc02c), uint16_t(0xc030), uint16_t(0xcca9), uint16_t(0xcca8), uint16_t(0xc013), uint16_t(0xc014),
                     uint16_t(0x009c), uint16_t(0x009d), uint16_t(0x002f), uint16_t(0x0035)}) {
    w.u16(s);
  }
  w.close(suites);
  w.u8(1);
  w.u8(0);
  const size_t all = w.open(2);
  w.u16(greaseFirst);
  w.u16(0);
  for (const auto& e : exts) w.bytes(e);
  w.u16(greaseLast);
  w.u16(1);
  w.u8(0);
  w.close(all);
  w.close(msg);
  return w.take();
}

std::optional<ServerHello> parseServerHello(ByteView body, std::string& error) {
  Reader r(body);
  ServerHello sh;
  uint16_t legacy = 0;
  ByteView random, sid, exts;
  uint8_t compression = 0;
  // The extension block's length is required, even if the block is empty.
  if (!r.u16(legacy) || !r.take(32, random) || !r.vec(1, sid) || !r.u16(sh.suite) || !r.u8(compression) || !r.vec(2, exts) || !r.done()) {
    error = "malformed ServerHello";
    return std::nullopt;
  }
  if (legacy != 0x0303) {
    error = fmt::format("ServerHello with legacy version {:04x}", legacy);
    return std::nullopt;
  }
  // The one-byte prefix admits up to 255 bytes, but a session id may have at most 32.
  if (sid.size() > 32 || compression != 0) {
    error = "malformed ServerHello";
    return std::nullopt;
  }
  std::memcpy(sh.random.data(), random.data(), 32);
  sh.sessionId.assign(sid.begin(), sid.end());
  // Must be set before the extensions are walked, since the form of key_share and the right to a
  // cookie depend on it.
  sh.retryRequest = std::memcmp(random.data(), kRetryRandom, 32) == 0;
  const bool ok = forEachExtension(exts, error, [&](uint16_t type, ByteView data) {
    Reader e(data);
    if (type == 43) {
      if (!e.u16(sh.version) || !e.done()) {
        error = "malformed supported_versions";
        return false;
      }
      return true;
    }
    if (type == 51) {
      if (!e.u16(sh.group)) {
        error = "malformed key_share";
        return false;
      }
      // A retry request names only the group it wants and carries no key, so keyShare stays empty.
      if (sh.retryRequest) {
        if (!e.done()) {
          error = "malformed key_share";
          return false;
        }
        return true;
      }
      ByteView key;
      if (!e.vec(2, key) || !e.done() || key.empty()) {
        error = "malformed key_share";
        return false;
      }
      sh.keyShare.assign(key.begin(), key.end());
      return true;
    }
    if (type == 44 && sh.retryRequest) return true;  // cookie
    // Anything else is refused, including extensions the hello did offer, as their answers belong
    // in other messages.
    error = fmt::format("unexpected extension {} in ServerHello", type);
    return false;
  });
  if (!ok) return std::nullopt;
  return sh;
}

std::optional<EncryptedExtensions> parseEncryptedExtensions(ByteView body, std::string& error) {
  Reader r(body);
  ByteView exts;
  if (!r.vec(2, exts) || !r.done()) {
    error = "malformed EncryptedExtensions";
    return std::nullopt;
  }
  EncryptedExtensions ee;
  const bool ok = forEachExtension(exts, error, [&](uint16_t type, ByteView data) {
    if (type == 16) {
      Reader e(data);
      ByteView list, name;
      if (!e.vec(2, list) || !e.done()) {
        error = "malformed ALPN";
        return false;
      }
      Reader l(list);
      // A list holding 02 68 32 yields "h2". A second name would leave bytes in `l` and be
      // refused.
      if (!l.vec(1, name) || !l.done() || name.empty()) {
        error = "the server must choose exactly one ALPN protocol";
        return false;
      }
      ee.alpn.assign(name.begin(), name.end());
      return true;
    }
    // Key shares, PSKs and versions are ServerHello matters; anywhere else they are forged.
    if (type == 43 || type == 51 || type == 41) {
      error = fmt::format("unexpected extension {} in EncryptedExtensions", type);
      return false;
    }
    // Other extensions are passed over unread, though their framing and uniqueness have been
    // checked by the walk.
    return true;
  });
  if (!ok) return std::nullopt;
  return ee;
}

std::optional<std::vector<Bytes>> parseCertificate(ByteView body, std::string& error) {
  Reader r(body);
  ByteView context, list;
  if (!r.vec(1, context) || !r.vec(3, list) || !r.done()) {
    error = "malformed Certificate";
    return std::nullopt;
  }
  // A context only answers a certificate request made after the handshake, so a server's handshake
  // certificate must have none.
  if (!context.empty()) {
    error = "Certificate with a request context";
    return std::nullopt;
  }
  std::vector<Bytes> out;
  Reader l(list);
  while (!l.done()) {
    ByteView cert, exts;
    // Each entry's own extensions are read only to reach the next entry, then dropped.
    if (!l.vec(3, cert) || !l.vec(2, exts) || cert.empty()) {
      error = "malformed Certificate entry";
      return std::nullopt;
    }
    // Tested before adding, so 16 entries pass and a seventeenth is refused.
    if (out.size() == 16) {
      error = "more than 16 certificates";
      return std::nullopt;
    }
    out.emplace_back(cert.begin(), cert.end());
  }
  if (out.empty()) {
    error = "the server sent no certificate";
    return std::nullopt;
  }
  return out;
}

std::optional<CertificateVerify> parseCertificateVerify(ByteView body, std::string& error) {
  Reader r(body);
  CertificateVerify cv;
  ByteView sig;
  // Only the framing is judged here; whether the scheme is acceptable and the signature holds is
  // left to the caller.
  if (!r.u16(cv.scheme) || !r.vec(2, sig) || !r.done() || sig.empty()) {
    error = "malformed CertificateVerify";
    return std::nullopt;
  }
  cv.signature.assign(sig.begin(), sig.end());
  return cv;
}

std::optional<Bytes> decompressCertificate(ByteView body, size_t limit, std::string& error) {
  Reader r(body);
  uint16_t algorithm = 0;
  uint32_t length = 0;
  ByteView compressed;
  // Two lengths follow each other: first the size after decompression, then the prefix of the
  // compressed data.
  if (!r.u16(algorithm) || !r.u24(length) || !r.vec(3, compressed) || !r.done() || compressed.empty()) {
    error = "malformed CompressedCertificate";
    return std::nullopt;
  }
  if (algorithm != 2) {
    error = fmt::format("certificate compressed with algorithm {}, which was not offered", algorithm);
    return std::nullopt;
  }
  // Comes before the allocation below, so the buffer's size is bounded by `limit` and not by the
  // peer's claim.
  if (length == 0 || length > limit) {
    error = fmt::format("compressed certificate of {} bytes, over the limit", length);
    return std::nullopt;
  }
  Bytes out(length);
  // Goes in as the buffer's capacity and comes back as the bytes written. Longer output makes the
  // decoder fail; shorter output is caught by the comparison with `length`.
  size_t decoded = out.size();
  if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != length) {
    error = "compressed certificate does not decode to its stated length";
    return std::nullopt;
  }
  return out;
}

Take takeHandshakeMessage(ByteView in, size_t limit, HandshakeMessage& out) {
  if (in.size() < 4) return Take::NeedMore;
  const size_t len = (size_t(in[1]) << 16) | (size_t(in[2]) << 8) | in[3];
  // Judged as soon as the four header bytes are there, so an oversized message is refused rather
  // than buffered. For 0b 00 01 02 the length is 258 and the whole message 262 bytes.
  if (len > limit) return Take::Bad;
  if (in.size() < 4 + len) return Take::NeedMore;
  out.type = in[0];
  out.body = in.subspan(4, len);
  // Keeps the header, which the TLS transcript hash covers along with the body; its size is also
  // how far to advance the stream.
  out.whole = in.subspan(0, 4 + len);
  return Take::Message;
}

}  // namespace vlm::core::tls13
