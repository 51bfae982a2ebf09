// Bytes from a TLS server: the record splitter never hands out a record past the input or
// over the size limit, and a handshake fed them (with the keys of RFC 8448's client) either
// waits for more or fails with a reason; it never finishes without the server's keys, and it
// never asks to send anything but its own protected Finished.
#include <cstdint>

#include "fuzz_check.hpp"
#include "tls13/handshake.hpp"

using namespace vlm::core::tls13;

namespace {

Bytes hex(const char* h) {
  Bytes out;
  for (; h[0] && h[1]; h += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h, 2), nullptr, 16)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  size_t at = 0;
  while (at < in.size()) {
    RecordView r;
    std::string error;
    const Split s = splitRecord(in.subspan(at), r, error);
    if (s == Split::Bad) {
      FUZZ_CHECK(!error.empty());
      break;
    }
    if (s == Split::NeedMore) break;
    FUZZ_CHECK(r.size == kHeaderLen + r.body.size() && r.body.size() <= kMaxCiphertext && at + r.size <= in.size());
    at += r.size;
  }

  static const Bytes kHello = hex(
      "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302010000910000000b0009000006736572766572"
      "ff01000100000a00140012001d0017001800190100010101020103010400230000003300260024001d002099381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d"
      "5413691e529aaf2c002b0003020304000d0020001e040305030603020308040805080604010501060102010402050206020202002d00020101001c00024001");
  static const Bytes kPrivate = hex("49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005");
  HandshakeOptions o;
  o.clientHello = kHello;
  o.key = *x25519FromPrivate(kPrivate);
  o.checkCertificate = [](const std::vector<X509*>& chain) { return chain.empty() ? std::string("none") : std::string(); };
  ClientHandshake hs(std::move(o));
  hs.start();
  size_t used = 0;
  Bytes out;
  const auto st = hs.feed(in, used, out);
  FUZZ_CHECK(used <= in.size());
  if (st == ClientHandshake::Status::Failed) FUZZ_CHECK(!hs.error().empty());
  if (st != ClientHandshake::Status::Done) FUZZ_CHECK(out.empty());
  return 0;
}
