/*
 * Runs a TLS client on top of any Stream, with OpenSSL working on two memory buffers instead of a
 * socket. Ciphertext from the inner stream enters through fill, and what OpenSSL produces leaves
 * through flush. connect alternates the two until the handshake is done; read and writeAll then
 * use the same pair for application data. The connections share one context that requires a valid
 * peer certificate.
 */
#include "tls/stream_tls.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "net/address.hpp"
#include "net/deadline.hpp"
#include "platform/platform.hpp"
#include "tls/openssl_client.hpp"

namespace vlm::core {
namespace {

// Built on the first call and kept for the life of the process. A failure is kept too: the null
// pointer is returned again and connect reports an error.
SSL_CTX* sharedContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) return c;
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // The system's trust, not a folder compiled into OpenSSL (which on Windows names a folder
    // that does not exist).
    if (!platform::trustSystem(c)) {
      SSL_CTX_free(c);
      return static_cast<SSL_CTX*>(nullptr);
    }
    return c;
  }();
  return ctx;
}

}  // namespace

// SSL_free also frees in_ and out_, which SSL_set_bio handed over to ssl_, so they must not be
// freed separately.
StreamTls::~StreamTls() { SSL_free(ssl_); }

// Empties out_ into the inner stream in pieces of up to 16384 bytes: 40000 waiting bytes go out as
// 16384, 16384 and 7232. ec is set by a write alone, so callers pass it in clear.
asio::awaitable<void> StreamTls::flush(std::error_code& ec) {
  uint8_t buf[16384];
  for (;;) {
    const int n = BIO_read(out_, buf, sizeof buf);
    if (n <= 0) co_return;
    co_await inner_->writeAll(std::span<const uint8_t>(buf, static_cast<size_t>(n)), ec);
    if (ec) co_return;
  }
}

// One read from the inner stream, which may hold less than a whole record; callers then let
// OpenSSL try again and come back if it wants more. False with ec clear means the inner stream
// ended.
asio::awaitable<bool> StreamTls::fill(std::error_code& ec) {
  uint8_t buf[16384];
  const size_t n = co_await inner_->read(buf, ec);
  if (ec || n == 0) co_return false;
  BIO_write(in_, buf, static_cast<int>(n));
  co_return true;
}

asio::awaitable<std::unique_ptr<StreamTls>> StreamTls::connect(std::unique_ptr<Stream> inner, const std::string& name,
                                                               std::chrono::milliseconds limit, std::string& error) {
  SSL_CTX* ctx = sharedContext();
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) {
    error = opensslError("tls", "closed");
    co_return nullptr;
  }
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // ssl owns both buffers from here on. An empty memory BIO asks for a retry rather than reporting
  // an end, which is why OpenSSL answers WANT_READ when it runs out of input.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  expectPeerName(ssl, name, true);
  std::unique_ptr<StreamTls> t(new StreamTls(std::move(inner), ssl, in, out));
  Deadline deadline(co_await asio::this_coro::executor, limit, [&t] { t->inner_->close(); });
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    std::error_code ec;
    // Flushed before the result is looked at, since each outcome can leave bytes behind: the first
    // hello, the closing Finished after success, or an alert after a failure.
    co_await t->flush(ec);
    if (r == 1 && !ec) co_return t;
    const int why = SSL_get_error(ssl, r);
    if (!ec && why == SSL_ERROR_WANT_READ) {
      const bool more = co_await t->fill(ec);
      if (more) continue;
    }
    // The time-out is tested first because closing the inner stream also leaves an error in ec,
    // which would hide the real cause. A certificate problem comes next, as it says more than the
    // general handshake error.
    if (deadline.expired()) {
      error = "tls handshake: i/o timeout";
    } else if (SSL_get_verify_result(ssl) != X509_V_OK) {
      error = fmt::format("tls handshake: certificate: {}", X509_verify_cert_error_string(SSL_get_verify_result(ssl)));
    } else {
      error = ec ? fmt::format("tls handshake: {}", ec.message()) : opensslError("tls handshake", "closed");
    }
    co_return nullptr;
  }
}

asio::awaitable<size_t> StreamTls::read(std::span<uint8_t> buf, std::error_code& ec) {
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
    if (n > 0) co_return static_cast<size_t>(n);
    const int why = SSL_get_error(ssl_, n);
    if (why == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (why != SSL_ERROR_WANT_READ) {
      ec = asio::error::connection_aborted;
      co_return 0;
    }
    co_await flush(ec);  // a key update may want an answer
    if (ec) co_return 0;
    if (!co_await fill(ec)) {
      if (!ec) ec = asio::error::eof;
      co_return 0;
    }
  }
}

asio::awaitable<void> StreamTls::writeAll(std::span<const uint8_t> buf, std::error_code& ec) {
  while (!buf.empty()) {
    ERR_clear_error();
    // out_ grows as needed, so a write does not stop for lack of room and n <= 0 is a real
    // failure. The 1 MiB cap limits the ciphertext held before each flush: 2.5 MiB goes out in
    // three rounds.
    const int n = SSL_write(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 20)));
    if (n <= 0) {
      ec = asio::error::connection_aborted;
      co_return;
    }
    buf = buf.subspan(static_cast<size_t>(n));
    co_await flush(ec);
    if (ec) co_return;
  }
}

}  // namespace vlm::core
