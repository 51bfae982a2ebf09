/*
 * Hashes a list of byte spans through one EVP context, and serves the same output byte by byte
 * from a buffer that is recomputed at double length when a reader runs past its end.
 */
#include "pq/keccak.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>

namespace vlm::core::pq::detail {

void digest(const EVP_MD* md, Parts parts, std::span<uint8_t> out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (auto part : parts)
    ok = ok && (part.empty() || EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1);
  if (ok && (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0) {
    ok = EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1;
  } else if (ok) {
    unsigned int len = 0;
    // EVP_DigestFinal_ex writes the digest's full size whatever out can hold, so the length is
    // compared first.
    ok = out.size() == static_cast<size_t>(EVP_MD_get_size(md)) && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1;
  }
  if (!ok) std::abort();
}

XofStream::XofStream(const EVP_MD* md, Parts seed, size_t prefix) : md_(md), out_(prefix) {
  for (auto part : seed) seed_.insert(seed_.end(), part.begin(), part.end());
  digest(md_, {seed_}, out_);
}

XofStream::~XofStream() {
  OPENSSL_cleanse(seed_.data(), seed_.size());
  OPENSSL_cleanse(out_.data(), out_.size());
}

uint8_t XofStream::next() {
  if (at_ == out_.size()) {
    // The prefix must be at least 1, as doubling zero adds nothing. at_ stays put: 840 bytes
    // become 1680 and reading goes on at 840.
    out_.resize(out_.size() * 2);
    digest(md_, {seed_}, out_);
  }
  return out_[at_++];
}

}  // namespace vlm::core::pq::detail
