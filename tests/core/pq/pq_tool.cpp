// The core's post-quantum code driven line by line from stdin, for the cross-check against an
// independent implementation (cross.mjs). One command per line, words split by spaces, byte
// strings in hex ("-" for an empty one); one answer line each:
//   kem-new                      -> our encapsulation key of a fresh random key pair (kept)
//   kem-seed D Z                 -> the encapsulation key from seeds d, z (kept)
//   kem-decap CT                 -> the kept key's secret for CT, or "refused"
//   kem-encap EK [M]             -> "CT SECRET" (random message unless M), or "refused"
//   dsa-verify 44|65|87 PK MSG CTX SIG -> "ok" or "bad"
// Anything it cannot read answers "error: ..." and the tool goes on.
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pq/mldsa.hpp"
#include "pq/mlkem.hpp"

namespace {

using vlm::core::pq::MlKem768Key;

std::optional<std::vector<uint8_t>> unhex(const std::string& s) {
  if (s == "-") return std::vector<uint8_t>{};
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

std::string run(const std::vector<std::string>& w, std::optional<MlKem768Key>& key) {
  std::vector<std::vector<uint8_t>> args;
  for (size_t i = 1; i < w.size(); ++i) {
    auto b = unhex(w[i]);
    if (!b && !(w[0] == "dsa-verify" && i == 1)) return "error: not hex: argument " + std::to_string(i);
    args.push_back(b.value_or(std::vector<uint8_t>{}));
  }
  if (w[0] == "kem-new" && w.size() == 1) {
    key.emplace(MlKem768Key::generate());
    return hex(key->publicKey());
  }
  if (w[0] == "kem-seed" && w.size() == 3) {
    if (args[0].size() != 32 || args[1].size() != 32) return "error: seeds are 32 bytes";
    key.emplace(MlKem768Key::fromSeed(std::span<const uint8_t, 32>(args[0]), std::span<const uint8_t, 32>(args[1])));
    return hex(key->publicKey());
  }
  if (w[0] == "kem-decap" && w.size() == 2) {
    if (!key) return "error: no key";
    auto s = key->decapsulate(args[0]);
    return s ? hex(*s) : "refused";
  }
  if (w[0] == "kem-encap" && (w.size() == 2 || w.size() == 3)) {
    if (w.size() == 3 && args[1].size() != 32) return "error: the message is 32 bytes";
    auto e = w.size() == 3 ? vlm::core::pq::mlkem768Encapsulate(args[0], std::span<const uint8_t, 32>(args[1]))
                           : vlm::core::pq::mlkem768Encapsulate(args[0]);
    return e ? hex(e->ciphertext) + " " + hex(e->sharedSecret) : "refused";
  }
  if (w[0] == "dsa-verify" && w.size() == 6) {
    vlm::core::pq::MlDsa set;
    if (w[1] == "44") set = vlm::core::pq::MlDsa::k44;
    else if (w[1] == "65") set = vlm::core::pq::MlDsa::k65;
    else if (w[1] == "87") set = vlm::core::pq::MlDsa::k87;
    else return "error: no such parameter set: " + w[1];
    return vlm::core::pq::mldsaVerify(set, args[1], args[2], args[3], args[4]) ? "ok" : "bad";
  }
  return "error: unknown command or wrong arguments: " + w[0];
}

}  // namespace

int main() {
  std::optional<MlKem768Key> key;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) continue;
    std::cout << run(words, key) << std::endl;
  }
  return 0;
}
