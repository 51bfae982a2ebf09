/*
 * Makes the key material for a Reality line and runs the small HTTPS site that stands behind it.
 * The keys come from OpenSSL, with the public half and the short id also turned into text for
 * configurations. The site listens on a free loopback port in its own thread until `stop`, which
 * the destructor calls too.
 */
#include "sandbox/reality.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <thread>

#include <fmt/format.h>
#include <httplib.h>

namespace vlm::sandbox {
namespace {

std::string base64Url(const uint8_t* p, size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    // Old high bits shift out of `acc`; only the lowest `bits` are still to be written.
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Pads the rest with zero bits: 32 bytes give 42 characters and 4 bits over, so 43 in all.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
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
  // Bound before the thread starts, so the returned port is already taken.
  const int port = impl_->server->bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("the camouflage site cannot listen");
  impl_->thread = std::thread([s = impl_->server.get()] { s->listen_after_bind(); });
  return port;
}

void CamouflageSite::stop() {
  if (!impl_->server) return;
  // The thread uses a raw pointer to the server, so it must be joined before the reset.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

}  // namespace vlm::sandbox
