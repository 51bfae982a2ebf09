// What an outbound needs once the configuration is read: its settings, the TLS material built
// once at start, and the time limits every connection through it keeps.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "tls/openssl_client.hpp"
#include "quic/hysteria2.hpp"
#include "reality/reality.hpp"
#include "tls13/handshake.hpp"

namespace vlm::core {

struct Timeouts {
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};  // client request head
  std::chrono::milliseconds dial{std::chrono::seconds(10)};       // TCP connect (with lookup)
  std::chrono::milliseconds tls{std::chrono::seconds(10)};        // TLS handshake
  std::chrono::milliseconds lookup{std::chrono::seconds(5)};      // resolve rule
  std::chrono::milliseconds firstPayload{std::chrono::milliseconds(200)};  // before a lone VLESS header
};

struct OutboundRuntime {
  OutboundConfig config;
  std::shared_ptr<TlsClientContext> tls;  // vless with TLS through OpenSSL
  std::shared_ptr<reality::Options> reality;  // vless with Reality
  // vless with uTLS: our own TLS 1.3 client naming `ownTlsName`, the certificate judged by
  // `ownTlsCheck` (null: insecure)
  bool ownTls = false;
  std::string ownTlsName;
  tls13::CertificateCheck ownTlsCheck;
  // hysteria2: the one QUIC connection every stream and flow of the outbound shares
  std::shared_ptr<quic::Hysteria2Client> hysteria2;
  std::string logName;  // "outbound/TYPE[TAG]", as log lines name it
};

}  // namespace vlm::core
