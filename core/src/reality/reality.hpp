// Reality client authentication on top of our TLS 1.3 client. The ClientHello's X25519 key
// share, combined with the server's static public key, gives (HKDF-SHA256, salt the first 20
// bytes of the hello random, info "REALITY") a key that AES-GCM-seals {version, reserved, time
// stamp, short id} into the 32-byte session id, the hello with a zeroed session id being the
// additional data and the rest of the random the nonce. The server proves itself with an
// Ed25519 certificate whose signature field is HMAC-SHA512 of its public key under that key;
// any other certificate (a camouflage site answering a client it did not recognise) fails
// the handshake before a byte of the proxied protocol is sent. Real servers sign with that
// Ed25519 key whether or not the hello offers it, so a Reality connection (and only it) takes
// that scheme unoffered.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tls13/handshake.hpp"

namespace vlm::core::reality {

struct Options {
  std::array<uint8_t, 32> publicKey{};
  std::array<uint8_t, 8> shortId{};  // zero-padded on the right
  std::string serverName;
  std::vector<std::string> alpn;
};

// (The configuration's text forms of the key and short id are read by config/reality_keys.)

// The handshake options for one connection: a Chrome-shaped hello carrying the sealed
// session id, and the certificate check that demands the server's proof. `unixTime` is the
// time stamp to seal.
std::expected<tls13::HandshakeOptions, std::string> prepare(const Options& o, uint32_t unixTime);

// The failure texts of a handshake whose certificate carried no proof. The server's answer
// tells which: an ordinary certificate is a camouflage site's (the server did not recognise
// us), while a lone Ed25519 certificate whose signature field is neither a signature nor the
// proof is a Reality server's made with another key (not the line's, or someone in between).
// Either way the client ends as a browser rejecting a certificate does: an alert, then close.
inline constexpr std::string_view kNotProven =
    "reality: the server did not prove the configured public key (it answered as a Reality server made with another key: not the line's server, or someone in between)";
inline constexpr std::string_view kNoProof =
    "reality: the server's certificate does not prove the configured public key (a camouflage site answered: wrong public_key or short_id, or a time stamp the server refused)";

}  // namespace vlm::core::reality
