#include "tls/openssl_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>


#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "net/address.hpp"
#include "net/deadline.hpp"
#include "platform/platform.hpp"
#include "tls13/stream.hpp"

namespace vlm::core {

std::string opensslError(std::string_view what, std::string_view none) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return none.empty() ? std::string(what) : fmt::format("{}: {}", what, none);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

void expectPeerName(SSL* ssl, const std::string& name, bool verify) {
  const bool nameIsIp = IpAddr::parse(name).has_value();
  if (!nameIsIp && !name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!verify) return;
  if (nameIsIp) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set1_host(ssl, name.c_str());
  }
}

namespace {

bool addPemRoots(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the loop ends on a "no start line" error
  BIO_free(bio);
  return added > 0;
}

// A TLS 1.3 handshake's application traffic secrets as OpenSSL's key log hook reports them,
// kept (in memory only) until the connection moves to our own record layer.
struct TrafficSecrets {
  tls13::Bytes client;
  tls13::Bytes server;
  ~TrafficSecrets() {
    tls13::wipe(client);
    tls13::wipe(server);
  }
};

int secretsIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void keepTrafficSecret(const SSL* ssl, const char* line) {
  auto* secrets = static_cast<TrafficSecrets*>(SSL_get_ex_data(ssl, secretsIndex()));
  if (!secrets) return;
  const std::string_view l(line);
  tls13::Bytes* into = l.starts_with("CLIENT_TRAFFIC_SECRET_0 ")   ? &secrets->client
                       : l.starts_with("SERVER_TRAFFIC_SECRET_0 ") ? &secrets->server
                                                                    : nullptr;
  if (!into) return;
  // "LABEL <client random> <secret>", both in hex.
  const std::string_view hex = l.substr(l.rfind(' ') + 1);
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  tls13::wipe(*into);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return tls13::wipe(*into);
    into->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
}

}  // namespace

std::expected<std::shared_ptr<TlsClientContext>, std::string> TlsClientContext::make(const TlsConfig& c, const std::string& server) {
  auto out = std::shared_ptr<TlsClientContext>(new TlsClientContext());
  out->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!out->ctx_) return std::unexpected(opensslError("create TLS context"));
  SSL_CTX* ctx = out->ctx_;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Many servers close without close_notify; that is an end of stream, not an attack here
  // since the relayed protocols carry their own framing.
  // An end without close_notify stays an error: anyone on the path can cut the connection,
  // and the relayed protocol has no framing of its own to notice.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read ahead with a large buffer: as many records per receive call as a bulk download
  // waits for (RecvBatch::kLowWater), plus room for one cut short.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, RecvBatch::kLowWater + 17 * 1024);
  SSL_CTX_set_keylog_callback(ctx, keepTrafficSecret);
  out->insecure_ = c.insecure;
  out->name_ = c.serverName.empty() ? server : c.serverName;
  if (!c.insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!c.certificatePem.empty() || !c.certificatePath.empty()) {
      if (!c.certificatePem.empty() && !addPemRoots(store, c.certificatePem)) return std::unexpected(std::string("no usable certificate in tls.certificate"));
      if (!c.certificatePath.empty() && SSL_CTX_load_verify_locations(ctx, c.certificatePath.c_str(), nullptr) != 1) {
        return std::unexpected(opensslError(fmt::format("load {}", c.certificatePath)));
      }
    } else if (!platform::trustSystem(ctx)) {
      return std::unexpected(opensslError("load the system trust store"));
    }
  }
  for (const auto& proto : c.alpn) {
    out->alpn_ += static_cast<char>(proto.size());
    out->alpn_ += proto;
  }
  return out;
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

asio::awaitable<std::unique_ptr<Stream>> TlsStream::connect(asio::ip::tcp::socket s, const TlsClientContext& c,
                                                               std::chrono::milliseconds limit, std::string& error) {
  std::error_code ec;
  s.non_blocking(true, ec);
  SSL* ssl = SSL_new(c.ctx());
  if (!ssl) {
    error = opensslError("tls");
    co_return nullptr;
  }
  std::unique_ptr<TlsStream> t(new TlsStream(std::move(s), ssl));
  SSL_set_fd(ssl, t->socket_.native_handle());
  expectPeerName(ssl, c.name(), !c.insecure());
  if (!c.alpnWire().empty()) {
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(c.alpnWire().data()), static_cast<unsigned>(c.alpnWire().size()));
  }
  // Record by record during the handshake, so that nothing the server sends after it (Go
  // servers send their tickets right behind their Finished) waits in OpenSSL's buffer when
  // the connection moves to our record layer.
  TrafficSecrets secrets;
  SSL_set_ex_data(ssl, secretsIndex(), &secrets);
  SSL_set_read_ahead(ssl, 0);
  Deadline deadline(co_await asio::this_coro::executor, limit, [&t] { t->close(); });
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(ssl);
    if (r == 1) {
      SSL_set_ex_data(ssl, secretsIndex(), nullptr);
      // TLS 1.3 goes on in our own record layer, which opens records straight into the
      // caller's buffer: OpenSSL's moves every record's bytes once more inside its own buffer
      // and again into the caller's. Nothing is sent by freeing the SSL object.
      const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
      const uint16_t suite = cipher ? static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(cipher)) : 0;
      const auto info = tls13::suiteInfo(suite);
      if (SSL_version(ssl) == TLS1_3_VERSION && SSL_has_pending(ssl) == 0 && info && secrets.client.size() == info->hashLen &&
          secrets.server.size() == info->hashLen) {
        const unsigned char* alpn = nullptr;
        unsigned alpnLen = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
        auto own = tls13::Tls13Stream::adopt(std::move(t->socket_), suite, std::move(secrets.client), std::move(secrets.server),
                                             std::string(reinterpret_cast<const char*>(alpn), alpnLen));
        if (!own) error = "tls: cipher unavailable";
        co_return own;
      }
      SSL_set_read_ahead(ssl, 1);
      t->batch_ = std::make_unique<RecvBatch>(t->socket_.get_executor(), t->socket_.native_handle());
      co_return t;
    }
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      co_await t->socket_.async_wait(e == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        error = fmt::format("tls handshake: {}", deadline.expired() ? std::string("i/o timeout") : ec.message());
        co_return nullptr;
      }
      continue;
    }
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      error = fmt::format("tls handshake: certificate verify failed: {}", X509_verify_cert_error_string(verify));
      ERR_clear_error();
    } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
      error = errno != 0 ? fmt::format("tls handshake: {}", std::strerror(errno)) : std::string("tls handshake: connection closed by the server");
      ERR_clear_error();
    } else {
      error = opensslError("tls handshake");
    }
    co_return nullptr;
  }
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

asio::awaitable<size_t> TlsStream::read(std::span<uint8_t> buf, std::error_code& ec) {
  ec.clear();
  size_t total = 0;
  // OpenSSL receives whatever is there as soon as it is asked for a record; in a bulk transfer
  // let a batch build up first, unless one already has.
  if (SSL_has_pending(ssl_) == 0 && batch_->waitFirst(buf.size())) {
    batch_->beforeWait();
    co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    const int r = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &n);
    if (r == 1) {
      total += n;
      // Gather what is already here into one larger write toward the client.
      if (total < buf.size() && total < buf.size() - 1024) continue;
      batch_->afterRead(total);
      co_return total;
    }
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (total > 0) {
        batch_->afterRead(total);
        co_return total;
      }
      if (e == SSL_ERROR_WANT_READ) batch_->beforeWait();
      co_await socket_.async_wait(e == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return 0;
      continue;
    }
    if (total > 0) co_return total;  // report the end with the next call
    if (e == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;  // close_notify
    } else if (e == SSL_ERROR_SYSCALL && errno == 0) {
      ec = asio::error::connection_aborted;  // the TCP end came without close_notify
    } else if (e == SSL_ERROR_SYSCALL) {
      ec = std::error_code(errno, std::system_category());
    } else {
      ERR_clear_error();
      ec = std::make_error_code(std::errc::protocol_error);
    }
    co_return 0;
  }
}

asio::awaitable<void> TlsStream::writeAll(std::span<const uint8_t> buf, std::error_code& ec) {
  ec.clear();
  size_t done = 0;
  while (done < buf.size()) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    const int r = SSL_write_ex(ssl_, buf.data() + done, buf.size() - done, &n);
    if (r == 1) {
      done += n;
      continue;
    }
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      co_await socket_.async_wait(e == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      continue;
    }
    ec = e == SSL_ERROR_SYSCALL && errno != 0 ? std::error_code(errno, std::system_category()) : std::make_error_code(std::errc::broken_pipe);
    ERR_clear_error();
    co_return;
  }
}

void TlsStream::shutdownWrite() {
  // close_notify is TLS's half-close; best effort on a non-blocking socket.
  if (closed_) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void TlsStream::close() {
  closed_ = true;
  if (batch_) batch_->stop();
  std::error_code ignored;
  socket_.close(ignored);
}

void TlsStream::abort() {
  closed_ = true;
  if (batch_) batch_->stop();
  resetSocket(socket_);
}

}  // namespace vlm::core
