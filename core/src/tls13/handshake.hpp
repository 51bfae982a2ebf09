// A TLS 1.3 client handshake without I/O: it is given the ClientHello (built by the caller,
// who may have shaped or sealed parts of it) and the keys behind its key shares, is fed
// the server's bytes as they come, and says what to send. The server's certificate chain is
// judged by the caller's check; the CertificateVerify signature and the server Finished are
// always checked here. A brotli-compressed certificate is accepted. No PSK, no 0-RTT, no
// client certificates, no HelloRetryRequest.
#pragma once

#include <openssl/x509.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tls13/crypto.hpp"
#include "tls13/key_share.hpp"
#include "tls13/messages.hpp"
#include "tls13/record.hpp"

namespace vlm::core::tls13 {

// Judges the chain (leaf first, parsed; the vector owns nothing). Returns "" to accept, else
// the reason, which becomes the handshake's error.
using CertificateCheck = std::function<std::string(const std::vector<X509*>& chain)>;

// The server's certificates as received (leaf first), parsed for a CertificateCheck; the
// caller frees them. Any certificate that does not parse, carries bytes after its end or is
// not in canonical DER refuses the whole chain: skipping one would let the certificate that
// is judged differ from the one whose key signs the handshake (another TLS library may read
// what OpenSSL refuses).
std::expected<std::vector<X509*>, std::string> parseChain(const std::vector<ByteView>& ders);

struct HandshakeOptions {
  Bytes clientHello;  // the whole handshake message
  X25519Key key;      // behind the hello's X25519 share
  std::shared_ptr<const HybridKey> hybrid;  // behind its X25519MLKEM768 share; null: none offered
  CertificateCheck checkCertificate;
  // Reality servers sign with their Ed25519 proof key whatever the hello lists; only a Reality
  // connection may take that unoffered scheme.
  bool acceptUnofferedEd25519 = false;
};

// Secrets and keys of an established connection; the secrets are wiped when it goes.
struct Established {
  SuiteInfo suite{};
  Bytes clientSecret;
  Bytes serverSecret;
  std::unique_ptr<Aead> read;
  std::unique_ptr<Aead> write;
  std::string alpn;

  Established() = default;
  Established(Established&&) = default;
  Established& operator=(Established&&) = default;
  ~Established() {
    wipe(clientSecret);
    wipe(serverSecret);
  }
};

class ClientHandshake {
 public:
  explicit ClientHandshake(HandshakeOptions o);
  ~ClientHandshake();
  ClientHandshake(const ClientHandshake&) = delete;
  ClientHandshake& operator=(const ClientHandshake&) = delete;

  // The first flight: the ClientHello in a plaintext record.
  Bytes start();

  enum class Status { NeedMore, Done, Failed };
  // Consumes whole records from the front of `in` (`used` says how many bytes) and appends
  // what must be sent to `out` (on Failed too: the alert a refused certificate gets). Stops
  // right after the record that ends the handshake, so the rest of `in` is the connection's
  // first protected data.
  Status feed(ByteView in, size_t& used, Bytes& out);
  const std::string& error() const { return error_; }
  // Once Done: the keys for application data, moved out.
  Established takeEstablished();
  // The server's parsed certificate chain after the Certificate message (leaf first).
  const std::vector<X509*>& chain() const { return chain_; }

 private:
  enum class State { Start, WaitServerHello, WaitEncryptedExtensions, WaitCertificate, WaitCertificateVerify, WaitFinished, Done, Failed };
  Status fail(std::string why);
  bool onServerHello(const HandshakeMessage& m);
  bool onProtectedMessage(const HandshakeMessage& m, Bytes& out);

  HandshakeOptions o_;
  State state_ = State::Start;
  std::string error_;
  SuiteInfo suite_{};
  Transcript transcript_;
  Bytes handshakeSecret_;
  Bytes clientHandshakeSecret_;
  Bytes serverHandshakeSecret_;
  Aead readHs_;
  Aead writeHs_;
  Bytes buffer_;  // handshake bytes not yet a whole message
  std::vector<X509*> chain_;
  bool sessionEcho_ = false;
  bool sawChangeCipherSpec_ = false;
  Established done_;
};

// Options for a plain TLS 1.3 connection with a Chrome-shaped hello: fresh key, random and
// session id, the server name as SNI, the certificate judged by `check` (none: accepted).
std::optional<HandshakeOptions> chromeHandshake(const std::string& serverName, const std::vector<std::string>& alpn, CertificateCheck check);

// A readable name for an alert description ("handshake_failure (40)").
std::string alertName(uint8_t description);

}  // namespace vlm::core::tls13
