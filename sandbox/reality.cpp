#include "sandbox/reality.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <httplib.h>
#include "tests/support/loopback.hpp"

namespace vlm::sandbox {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};


bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Bytes both ways until either side ends (then the other is half-closed) or five idle minutes.
void pump(int a, int b) {
  uint8_t buf[65536];
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    pollfd p[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
    if (::poll(p, 2, 300000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0) return;
      if (n == 0) {
        open[i] = false;
        ::shutdown(to, SHUT_WR);
        continue;
      }
      if (!sendAll(to, buf, size_t(n))) return;
    }
  }
}

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool skip(size_t k) { return take(k) != nullptr; }
  const uint8_t* take(size_t k) {
    if (n_ - at_ < k) return nullptr;
    const uint8_t* r = p_ + at_;
    at_ += k;
    return r;
  }
  bool num(size_t width, size_t& v) {
    const uint8_t* b = take(width);
    if (!b) return false;
    v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | b[i];
    return true;
  }
  size_t at() const { return at_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

std::vector<uint8_t> hkdfSha256(const std::vector<uint8_t>& ikm, const uint8_t* salt, size_t saltLen, std::string_view info) {
  std::vector<uint8_t> out(32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t len = out.size();
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt, static_cast<int>(saltLen)) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()), static_cast<int>(info.size())) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) out.clear();
  return out;
}

std::string base64Url(const uint8_t* p, size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Peeks until the first record (header and body) is in the socket, within ten seconds.
// Returns the record; empty when the client sent something else or nothing in time.
std::vector<uint8_t> peekFirstRecord(int fd) {
  std::vector<uint8_t> buf(5 + 16384);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  ssize_t seen = 0;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) return {};
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
    if (n <= 0) return {};
    if (n >= 5) {
      if (buf[0] != 22) return {};
      const size_t want = 5 + ((size_t(buf[3]) << 8) | buf[4]);
      if (want > buf.size()) return {};
      if (size_t(n) >= want) {
        buf.resize(want);
        return buf;
      }
    }
    // Readable with nothing new (the bytes peeked before): wait for more instead of spinning.
    if (n == seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = n;
  }
  return {};
}

struct SslCtx {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SslCtx() {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
  }
  ~SslCtx() { SSL_CTX_free(ctx); }
};

// A fresh Ed25519 key and a certificate for it whose signature field is the proof.
bool provingCertificate(const std::vector<uint8_t>& authKey, const std::string& name, EVP_PKEY*& key, X509*& cert) {
  key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  cert = X509_new();
  if (!key || !cert) return false;
  uint8_t raw[32];
  size_t rawLen = sizeof raw;
  uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, nullptr) <= 0) return false;
  if (EVP_PKEY_get_raw_public_key(key, raw, &rawLen) != 1) return false;
  unsigned char mac[64];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), raw, rawLen, mac, &macLen)) return false;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert);
  return ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), mac, static_cast<int>(macLen)) == 1;
}

// The authenticated client's TLS stream, decrypted, to the backend and back.
void relayTls(SSL* ssl, int client, int backend) {
  std::vector<uint8_t> buf(65536);
  bool clientOpen = true, backendOpen = true;
  while (clientOpen || backendOpen) {
    if (!clientOpen || SSL_pending(ssl) == 0) {
      pollfd p[2] = {{clientOpen ? client : -1, POLLIN, 0}, {backendOpen ? backend : -1, POLLIN, 0}};
      if (::poll(p, 2, 300000) <= 0) return;
      if (backendOpen && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(backend, buf.data(), buf.size(), 0);
        if (n < 0) return;
        if (n == 0) {
          backendOpen = false;
          SSL_shutdown(ssl);  // close_notify: the client reads the end
        } else {
          size_t done = 0;
          while (done < size_t(n)) {
            const int w = SSL_write(ssl, buf.data() + done, static_cast<int>(size_t(n) - done));
            if (w <= 0) return;
            done += size_t(w);
          }
        }
      }
      if (!clientOpen || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      if (!sendAll(backend, buf.data(), size_t(n))) return;
      continue;
    }
    const int e = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) {
      clientOpen = false;
      ::shutdown(backend, SHUT_WR);
      continue;
    }
    return;
  }
}

}  // namespace

Result<RealityKeys> makeRealityKeys() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!key) return fail("X25519 key generation failed");
  RealityKeys k;
  size_t len = 32;
  uint8_t pub[32];
  size_t publen = 32;
  const bool ok = EVP_PKEY_get_raw_private_key(key, k.privateKey.data(), &len) == 1 && EVP_PKEY_get_raw_public_key(key, pub, &publen) == 1;
  EVP_PKEY_free(key);
  if (!ok) return fail("X25519 key export failed");
  k.publicKey = base64Url(pub, 32);
  RAND_bytes(k.shortId.data(), static_cast<int>(k.shortId.size()));
  for (uint8_t b : k.shortId) k.shortIdHex += fmt::format("{:02x}", b);
  return k;
}

RealityVerdict judgeClientHello(const uint8_t* hello, size_t len, const RealityKeys& keys, const std::set<std::string>& names,
                                int64_t nowSeconds) {
  RealityVerdict v;
  Reader r(hello, len);
  size_t type = 0, bodyLen = 0, n = 0;
  const uint8_t* random = nullptr;
  const uint8_t* sid = nullptr;
  if (!r.num(1, type) || type != 1 || !r.num(3, bodyLen) || bodyLen + 4 != len || !r.skip(2) || !(random = r.take(32)) || !r.num(1, n) ||
      n != 32 || !(sid = r.take(32))) {
    v.why = "not a ClientHello with a 32-byte session id";
    return v;
  }
  const size_t sidAt = r.at() - 32;
  if (!r.num(2, n) || !r.skip(n) || !r.num(1, n) || !r.skip(n) || !r.num(2, n)) {
    v.why = "malformed ClientHello";
    return v;
  }
  const uint8_t* share = nullptr;
  const size_t extEnd = r.at() + n;
  while (r.at() < extEnd) {
    size_t et = 0, el = 0;
    const uint8_t* data = nullptr;
    if (!r.num(2, et) || !r.num(2, el) || !(data = r.take(el))) {
      v.why = "malformed extension";
      return v;
    }
    Reader e(data, el);
    if (et == 0) {
      size_t listLen = 0, nameType = 0, nameLen = 0;
      const uint8_t* name = nullptr;
      if (e.num(2, listLen) && e.num(1, nameType) && nameType == 0 && e.num(2, nameLen) && (name = e.take(nameLen))) {
        v.serverName.assign(reinterpret_cast<const char*>(name), nameLen);
      }
    } else if (et == 51) {
      size_t listLen = 0;
      if (!e.num(2, listLen)) continue;
      while (e.at() < el) {
        size_t group = 0, keyLen = 0;
        const uint8_t* key = nullptr;
        if (!e.num(2, group) || !e.num(2, keyLen) || !(key = e.take(keyLen))) break;
        if (group == 0x001d && keyLen == 32) share = key;
      }
    }
  }
  if (!names.count(v.serverName)) {
    v.why = fmt::format("server name \"{}\" not served", v.serverName);
    return v;
  }
  if (!share) {
    v.why = "no X25519 key share";
    return v;
  }
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, keys.privateKey.data(), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, share, 32);
  EVP_PKEY_CTX* ctx = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  std::vector<uint8_t> shared(32);
  size_t sharedLen = 32;
  const bool derived = ctx && peer && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                       EVP_PKEY_derive(ctx, shared.data(), &sharedLen) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(mine);
  if (!derived) {
    v.why = "unusable key share";
    return v;
  }
  std::vector<uint8_t> key = hkdfSha256(shared, random, 20, "REALITY");
  // The additional data is the hello as the client sealed it: with a zeroed session id.
  std::vector<uint8_t> aad(hello, hello + len);
  std::memset(aad.data() + sidAt, 0, 32);
  uint8_t plain[16];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int outl = 0;
  const bool opened = c && !key.empty() && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                      EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), random + 20) == 1 &&
                      EVP_DecryptUpdate(c, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) == 1 &&
                      EVP_DecryptUpdate(c, plain, &outl, sid, 16) == 1 &&
                      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sid + 16)) == 1 &&
                      EVP_DecryptFinal_ex(c, plain + outl, &outl) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!opened) {
    v.why = "session id does not open with the line's key";
    return v;
  }
  const int64_t stamp = (int64_t(plain[4]) << 24) | (int64_t(plain[5]) << 16) | (int64_t(plain[6]) << 8) | plain[7];
  if (std::memcmp(plain + 8, keys.shortId.data(), 8) != 0) {
    v.why = "unknown short id";
    return v;
  }
  if (stamp < nowSeconds - 60 || stamp > nowSeconds + 60) {
    v.why = fmt::format("time stamp {} s away", stamp - nowSeconds);
    return v;
  }
  v.authenticated = true;
  v.authKey = std::move(key);
  return v;
}

struct CamouflageSite::Impl {
  std::string cert, key;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
};

CamouflageSite::CamouflageSite(std::string certFile, std::string keyFile) : impl_(std::make_unique<Impl>()) {
  impl_->cert = std::move(certFile);
  impl_->key = std::move(keyFile);
}

CamouflageSite::~CamouflageSite() { stop(); }

Result<int> CamouflageSite::start() {
  impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert.c_str(), impl_->key.c_str());
  if (!impl_->server->is_valid()) return fail("the camouflage site cannot load its certificate");
  impl_->server->Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>Velmora Test Site</title><p>Nothing to see here.</p>", "text/html");
  });
  const int port = impl_->server->bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("the camouflage site cannot listen");
  impl_->thread = std::thread([s = impl_->server.get()] { s->listen_after_bind(); });
  return port;
}

void CamouflageSite::stop() {
  if (!impl_->server) return;
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

void serveReality(int client, const RealityKeys& keys, const std::set<std::string>& names, int backendPort, int camouflagePort) {
  static SslCtx ctx;
  std::vector<uint8_t> record = peekFirstRecord(client);
  RealityVerdict v;
  if (record.size() > 5) {
    v = judgeClientHello(record.data() + 5, record.size() - 5, keys, names, static_cast<int64_t>(std::time(nullptr)));
  }
  if (!v.authenticated) {
    // A prober, a browser or a client with the wrong key: the real site answers, byte for byte.
    Fd site{loopback::dial(camouflagePort)};
    if (site.fd >= 0) pump(client, site.fd);
    return;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL* ssl = nullptr;
  if (provingCertificate(v.authKey, v.serverName, key, cert) && (ssl = SSL_new(ctx.ctx)) && SSL_use_certificate(ssl, cert) == 1 &&
      SSL_use_PrivateKey(ssl, key) == 1 && SSL_set_fd(ssl, client) == 1) {
    timeval limit{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (SSL_accept(ssl) == 1) {
      timeval none{0, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
      Fd backend{loopback::dial(backendPort)};
      if (backend.fd >= 0) relayTls(ssl, client, backend.fd);
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace vlm::sandbox
