// The SHA-3 family as ML-KEM and ML-DSA use it, over OpenSSL's EVP: one-shot digests of a
// message given in parts, and a byte stream from SHAKE for the rejection samplers. OpenSSL 3.0
// cannot squeeze a SHAKE state twice, so the stream computes a prefix and, in the rare case the
// sampler wants more, computes a longer output again; SHAKE output is prefix-consistent, so the
// bytes already taken stay the same. OpenSSL failing to hash (it does only when out of memory)
// aborts the process: the callers are key agreement and signature checks, where a result made
// of an unhashed buffer would be silently wrong. Only public inputs go through the stream.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace vlm::core::pq::detail {

using Parts = std::initializer_list<std::span<const uint8_t>>;

// The digest of the parts joined; for SHAKE `out` may be any length, else the digest's own.
void digest(const EVP_MD* md, Parts parts, std::span<uint8_t> out);

class XofStream {
 public:
  XofStream(const EVP_MD* md, Parts seed, size_t prefix);
  XofStream(const XofStream&) = delete;
  XofStream& operator=(const XofStream&) = delete;
  ~XofStream();

  uint8_t next();

 private:
  const EVP_MD* md_;
  std::vector<uint8_t> seed_;
  std::vector<uint8_t> out_;
  size_t at_ = 0;
};

}  // namespace vlm::core::pq::detail
