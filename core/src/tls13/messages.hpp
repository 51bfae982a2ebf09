// TLS 1.3 handshake messages as this client sends and reads them. The ClientHello has the
// shape the current desktop Chromium sends (checked against the browser on the build machine
// by a test): its cipher suites, groups and key shares (X25519MLKEM768 first), signature
// schemes (the ML-DSA ones included), extensions (new ALPS codepoint, trust anchor ids),
// GREASE values drawn per connection, and the extension order shuffled per connection,
// GREASE first and last. The parsers take a message body (after the four-byte header) and
// refuse anything malformed, duplicated or out of range with a reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tls13/crypto.hpp"
#include "tls13/key_share.hpp"

namespace vlm::core::tls13 {

enum HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kCertificateRequest = 13,
  kCertificateVerify = 15,
  kFinished = 20,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
};

struct HelloOptions {
  std::string serverName;          // sent as SNI unless empty or an IP address
  std::vector<std::string> alpn;   // empty: Chrome's own ("h2", "http/1.1")
  std::array<uint8_t, 32> random{};
  std::array<uint8_t, 32> sessionId{};
  std::array<uint8_t, 32> keyShare{};  // X25519 public value
  std::array<uint8_t, kHybridClientShare> hybridShare{};  // X25519MLKEM768 (HybridKey::share)
};

// Offset of the 32 session id bytes inside the message the builder returns.
inline constexpr size_t kSessionIdOffset = 4 + 2 + 32 + 1;

// The whole handshake message (type, length, body).
Bytes buildChromeHello(const HelloOptions& o);

struct ServerHello {
  bool retryRequest = false;  // a HelloRetryRequest, which this client does not answer
  std::array<uint8_t, 32> random{};
  Bytes sessionId;
  uint16_t suite = 0;
  uint16_t version = 0;  // from supported_versions; 0 when absent (TLS 1.2 or older)
  uint16_t group = 0;
  Bytes keyShare;
};

std::optional<ServerHello> parseServerHello(ByteView body, std::string& error);

struct EncryptedExtensions {
  std::string alpn;
};

std::optional<EncryptedExtensions> parseEncryptedExtensions(ByteView body, std::string& error);

// The certificates of a Certificate message, leaf first (DER), at most 16 of them.
std::optional<std::vector<Bytes>> parseCertificate(ByteView body, std::string& error);

struct CertificateVerify {
  uint16_t scheme = 0;
  Bytes signature;
};

std::optional<CertificateVerify> parseCertificateVerify(ByteView body, std::string& error);

// A CompressedCertificate body (brotli, the one algorithm offered) back to the Certificate
// body it stands for, which may claim at most `limit` bytes and must decode to exactly the
// length it claims.
std::optional<Bytes> decompressCertificate(ByteView body, size_t limit, std::string& error);

// Splits the front of a handshake byte stream into one message: NeedMore until it is whole.
// A message declared longer than `limit` is Bad.
struct HandshakeMessage {
  uint8_t type = 0;
  ByteView body;
  ByteView whole;
};
enum class Take { Message, NeedMore, Bad };
Take takeHandshakeMessage(ByteView in, size_t limit, HandshakeMessage& out);

}  // namespace vlm::core::tls13
