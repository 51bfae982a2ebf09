// Salamander: the packet obfuscation a Hysteria 2 line may ask for. Every UDP packet becomes
// an 8-byte random salt followed by the packet XORed with BLAKE2b-256(password || salt),
// repeated. Deobfuscation refuses packets too short to carry a salt.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vlm::core::quic {

// BLAKE2b with a 32-byte digest and no key.
std::array<uint8_t, 32> blake2b256(std::span<const uint8_t> data);

class Salamander {
 public:
  static constexpr size_t kSaltLen = 8;
  explicit Salamander(std::string password) : key_(password.begin(), password.end()) {}
  // out = salt || masked packet; `out` is resized to packet.size() + kSaltLen.
  void obfuscate(std::span<const uint8_t> packet, std::vector<uint8_t>& out) const;
  // Unmasks in place and returns the packet (a view into `wire`), or an empty span when the
  // datagram is too short.
  std::span<uint8_t> deobfuscate(std::span<uint8_t> wire) const;

 private:
  void mask(std::span<const uint8_t> salt, std::span<uint8_t> data) const;
  std::vector<uint8_t> key_;
};

}  // namespace vlm::core::quic
