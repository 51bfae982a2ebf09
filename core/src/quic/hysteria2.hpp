// A Hysteria 2 client: one QUIC connection per outbound (ngtcp2 with GnuTLS, on the core's
// asio loop: a connected UDP socket with async waits, ngtcp2's timers on an asio timer),
// authenticated once by an HTTP/3 request (nghttp3) that must be answered with status 233.
// TCP destinations become bidirectional streams, UDP flows become sessions of QUIC datagrams;
// with Salamander every UDP packet is obfuscated. The connection is made on the first open,
// shared by every stream and flow that follows, and made anew once it has died; its death
// ends only the streams and flows it carried. Everything runs on the thread of the loop that
// first opened through the client.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/address.hpp"
#include "net/packet.hpp"
#include "net/stream.hpp"
#include "tls13/handshake.hpp"

namespace vlm::core::quic {

struct Hysteria2Options {
  std::string server;  // name or address
  uint16_t port = 0;
  std::string password;
  uint64_t upMbps = 0;    // 0: not given
  uint64_t downMbps = 0;  // announced to the server as what this client can receive
  std::string obfsPassword;  // Salamander when not empty
  std::string serverName;    // sent as SNI and checked against the certificate
  std::vector<std::string> alpn;  // "h3" when empty
  tls13::CertificateCheck check;  // null: any certificate is accepted (insecure)
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(30)};
};

// What an outbound holds. The QUIC stack behind it (ngtcp2, nghttp3, GnuTLS and what they pull
// in) is a module loaded on the first makeHysteria2Client (quic/module.hpp), so a core with no
// hysteria2 outbound never maps it.
class Hysteria2Client {
 public:
  virtual ~Hysteria2Client() = default;
  // A stream to `dst` once the server has answered the TCP request, within `limit` for
  // everything (connection, authentication, the server's dial). On failure: null and `error`.
  virtual asio::awaitable<std::unique_ptr<Stream>> openTcp(const Destination& dst, std::chrono::milliseconds limit,
                                                           std::string& error) = 0;
  // A UDP flow to `dst` (one session), within `limit` for the connection and authentication.
  virtual asio::awaitable<std::unique_ptr<PacketConn>> openUdp(const Destination& dst, std::chrono::milliseconds limit,
                                                               std::string& error) = 0;
};

// Null and `error` when the QUIC stack cannot be loaded.
std::shared_ptr<Hysteria2Client> makeHysteria2Client(Hysteria2Options o, std::string& error);

}  // namespace vlm::core::quic
