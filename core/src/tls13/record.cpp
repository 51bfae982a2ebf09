/*
 * Cuts received bytes into records and protects or opens single records with an Aead. splitRecord
 * leaves its input alone and returns a view into it; the caller advances by `size`. openRecord
 * then decrypts such a body in place, so it needs writable bytes and the original header.
 */
#include "tls13/record.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vlm::core::tls13 {

Split splitRecord(ByteView in, RecordView& out, std::string& error) {
  if (in.size() < kHeaderLen) return Split::NeedMore;
  const uint8_t type = in[0];
  if (type < kChangeCipherSpec || type > kApplicationData) {
    error = fmt::format("record of unknown type {}", type);
    return Split::Bad;
  }
  if (in[1] != 0x03 || in[2] > 0x04) {
    error = fmt::format("record with version {:02x}{:02x}", in[1], in[2]);
    return Split::Bad;
  }
  const size_t len = (size_t(in[3]) << 8) | in[4];
  if (len > kMaxCiphertext) {
    error = fmt::format("record of {} bytes, over the limit", len);
    return Split::Bad;
  }
  // Only application data may be empty.
  if (len == 0 && type != kApplicationData) {
    error = "empty record";
    return Split::Bad;
  }
  // Header faults are reported before this wait. A length of 32 needs 37 bytes in total.
  if (in.size() < kHeaderLen + len) return Split::NeedMore;
  out.type = type;
  out.body = in.subspan(kHeaderLen, len);
  out.size = kHeaderLen + len;
  return Split::Record;
}

bool sealRecord(Aead& aead, uint8_t type, ByteView plain, Bytes& out) {
  if (plain.size() > kMaxPlaintext) return false;
  // The extra byte is the inner content type: 100 bytes of plaintext make 101, plus the tag.
  const size_t inner = plain.size() + 1;
  const size_t len = inner + kTagLen;
  const size_t at = out.size();
  // May move the buffer, so `plain` must not point into `out`.
  out.resize(at + kHeaderLen + len);
  uint8_t* h = out.data() + at;
  h[0] = kApplicationData;
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = static_cast<uint8_t>(len >> 8);
  h[4] = static_cast<uint8_t>(len);
  uint8_t* body = h + kHeaderLen;
  // The header is authenticated too, so its length must be final before sealing.
  if (!aead.seal(ByteView(h, kHeaderLen), plain.data(), plain.size(), type, body, body + inner)) {
    out.resize(at);
    return false;
  }
  return true;
}

bool openRecord(Aead& aead, const uint8_t header[kHeaderLen], std::span<uint8_t> body, uint8_t& type, size_t& length,
                std::string& error) {
  if (body.size() < kTagLen + 1) {
    error = "protected record too short";
    return false;
  }
  const size_t len = body.size() - kTagLen;
  if (!aead.open(ByteView(header, kHeaderLen), body.data(), len, body.data() + len, body.data())) {
    error = "bad record MAC";
    return false;
  }
  // Skips padding backwards to the last nonzero byte, the type. For 68 69 16 00 00 that is 0x16,
  // with length 2.
  size_t i = len;
  while (i > 0 && body[i - 1] == 0) --i;
  if (i == 0) {
    error = "protected record without a content type";
    return false;
  }
  type = body[i - 1];
  length = i - 1;
  if (length > kMaxPlaintext) {
    error = "record plaintext over the limit";
    return false;
  }
  return true;
}

}  // namespace vlm::core::tls13
