/*
 * Creates a throwaway certificate authority and a server certificate by running openssl three
 * times: a self-signed CA, a key with its signing request, then the signature. Each step reads
 * files the one before left in the folder, so the first failure ends the sequence and is returned.
 * The caller gets the paths and the CA's text.
 */
#include "sandbox/pki.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "util/files.hpp"

namespace vlm::sandbox {
namespace {

Result<> run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return fail("openssl failed: " + cmd);
  return {};
}

}  // namespace

Result<Pki> makePki(const std::string& dir) {
  Pki p{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", ""};
  const std::string ext = dir + "/server.ext";
  // The signing step takes the certificate's extensions from this file. The wildcard covers one
  // label and not the bare domain, hence both names.
  auto w = files::writeAtomic(ext,
                              "basicConstraints=CA:FALSE\n"
                              "keyUsage=digitalSignature,keyEncipherment\n"
                              "extendedKeyUsage=serverAuth\n"
                              "subjectAltName=DNS:velmora.test,DNS:*.velmora.test,IP:127.0.0.1\n",
                              0600);
  if (!w) return std::unexpected(w.error());
  // -nodes leaves the keys unencrypted, so openssl never stops to ask for a passphrase.
  const std::string curve = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  if (auto r = run(fmt::format("openssl req -x509 {} -days 7 -keyout '{}/ca.key' -out '{}' -subj '/CN=Velmora Sandbox CA'",
                               curve, dir, p.caCert));
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = run(fmt::format("openssl req {} -keyout '{}' -out '{}/server.csr' -subj /CN=velmora.test", curve, p.serverKey, dir));
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = run(fmt::format("openssl x509 -req -in '{0}/server.csr' -CA '{1}' -CAkey '{0}/ca.key' -CAcreateserial "
                               "-days 7 -out '{2}' -extfile '{3}'",
                               dir, p.caCert, p.serverCert, ext));
      !r) {
    return std::unexpected(r.error());
  }
  auto pem = files::readAll(p.caCert);
  if (!pem) return std::unexpected(pem.error());
  p.caPem = *pem;
  return p;
}

}  // namespace vlm::sandbox
