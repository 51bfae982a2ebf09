#include "legacy/update_signature.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "platform/process.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

namespace vlm {

namespace {

// A signature with its certificates is a few kilobytes; a timestamp adds a few more.
constexpr long long kMaxCertificateTable = 1 << 20;

uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct SigFree {
  void operator()(X509_SIG* s) const { X509_SIG_free(s); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Where the parts left out of the image digest lie.
struct PeLayout {
  long long checksum = 0;        // the 4-byte checksum field
  long long securityEntry = 0;   // the 8-byte security directory entry
  long long table = 0;           // the certificate table, to the end of the file
  long long tableSize = 0;
};

Result<PeLayout> readLayout(files::File& f, long long size) {
  unsigned char dos[64];
  if (size < static_cast<long long>(sizeof dos) || !f.readAt(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
    return fail("not a Portable Executable");
  }
  const long long pe = le32(dos + 0x3c);
  unsigned char head[24];
  if (pe + 24 > size || !f.readAt(pe, head, sizeof head) || std::memcmp(head, "PE\0\0", 4) != 0) {
    return fail("no PE header");
  }
  const long long optional = pe + 24;
  const long long optionalSize = le16(head + 20);
  if (optionalSize < 2 || optional + optionalSize > size) return fail("optional header out of bounds");
  std::vector<unsigned char> opt(static_cast<size_t>(optionalSize));
  if (!f.readAt(optional, opt.data(), opt.size())) return fail("optional header unreadable");
  const uint16_t magic = le16(opt.data());
  if (magic != 0x10b && magic != 0x20b) return fail("unknown optional header");
  const size_t countAt = magic == 0x10b ? 92 : 108;
  const size_t directories = countAt + 4;
  const size_t security = directories + 4 * 8;  // the fifth directory
  if (security + 8 > opt.size() || le32(opt.data() + countAt) < 5) return fail("no security directory");
  PeLayout l;
  l.checksum = optional + 64;
  l.securityEntry = optional + static_cast<long long>(security);
  l.table = le32(opt.data() + security);
  l.tableSize = le32(opt.data() + security + 4);
  if (l.table == 0 || l.tableSize == 0) return fail("not signed");
  if (l.tableSize < 8 || l.tableSize > kMaxCertificateTable) return fail("certificate table size out of bounds");
  if (l.table < l.securityEntry + 8 || l.table + l.tableSize != size) return fail("certificate table does not end the file");
  return l;
}

// The Authenticode image digest: the whole file but the checksum field, the security directory
// entry and the certificate table.
Result<std::string> imageDigest(files::File& f, const PeLayout& l, const EVP_MD* md) {
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail("digest unavailable");
  const std::pair<long long, long long> ranges[] = {
      {0, l.checksum}, {l.checksum + 4, l.securityEntry}, {l.securityEntry + 8, l.table}};
  std::vector<char> buf(1 << 16);
  for (auto [from, to] : ranges) {
    for (long long at = from; at < to;) {
      size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(buf.size()), to - at));
      if (!f.readAt(at, buf.data(), n) || EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return fail("file unreadable");
      at += static_cast<long long>(n);
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return fail("digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

// The value octets of one DER element at `p` (at most `len` bytes); advances `p` past it.
bool derElement(const unsigned char*& p, long len, const unsigned char** value, long* valueLen, int* tag) {
  const unsigned char* start = p;
  int cls = 0;
  long n = 0;
  int rc = ASN1_get_object(&p, &n, tag, &cls, len);
  if (rc & 0x80 || rc == 0x21) return false;  // an error, or an indefinite length
  if (n < 0 || n > len - (p - start)) return false;
  *value = p;
  *valueLen = n;
  p += n;
  return true;
}

}  // namespace

Result<> verifyAuthenticode(files::File& f, long long size, std::string_view signerSha256) {
  auto layout = readLayout(f, size);
  if (!layout) return std::unexpected(layout.error());
  const PeLayout& l = *layout;

  unsigned char win[8];
  if (!f.readAt(l.table, win, sizeof win)) return fail("certificate table unreadable");
  const long long length = le32(win);
  // One WIN_CERTIFICATE (revision 2, PKCS#7 SignedData), padded to eight bytes.
  if (length <= 8 || length > l.tableSize || l.tableSize - length >= 8 || le16(win + 4) != 0x0200 || le16(win + 6) != 0x0002) {
    return fail("not one PKCS#7 certificate entry");
  }
  std::vector<unsigned char> der(static_cast<size_t>(length - 8));
  if (!f.readAt(l.table + 8, der.data(), der.size())) return fail("certificate table unreadable");
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  // Only zeros may pad the entry: bytes there are outside both the image digest and the
  // signature, a place to carry anything under a valid signature.
  const size_t used = static_cast<size_t>(p - der.data());
  if (!p7 || der.size() - used >= 8 || std::any_of(der.begin() + static_cast<long>(used), der.end(), [](unsigned char c) { return c != 0; })) {
    return fail("certificate entry malformed");
  }
  if (!PKCS7_type_is_signed(p7.get()) || !p7->d.sign || !p7->d.sign->contents) return fail("not SignedData");
  if (sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7.get())) != 1) return fail("not exactly one signer");

  // The signed content: SpcIndirectDataContent.
  PKCS7* content = p7->d.sign->contents;
  ASN1_OBJECT* indirect = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1);
  const bool isIndirect = content->type && indirect && OBJ_cmp(content->type, indirect) == 0;
  ASN1_OBJECT_free(indirect);
  if (!isIndirect || !content->d.other || content->d.other->type != V_ASN1_SEQUENCE || !content->d.other->value.sequence) {
    return fail("no indirect data content");
  }
  const ASN1_STRING* seq = content->d.other->value.sequence;
  const unsigned char* at = ASN1_STRING_get0_data(seq);
  const unsigned char* inner = nullptr;
  long innerLen = 0;
  int tag = 0;
  if (!derElement(at, ASN1_STRING_length(seq), &inner, &innerLen, &tag) || tag != V_ASN1_SEQUENCE) {
    return fail("indirect data content malformed");
  }

  // Signed by the pinned certificate, and the signature over the content holds. The chain is
  // not looked at: the pin names the one certificate we accept.
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  if (!signers) return fail("signer certificate missing");
  X509* signer = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  std::string signerDer;
  if (signer) {
    int n = i2d_X509(signer, nullptr);
    if (n > 0) {
      signerDer.resize(static_cast<size_t>(n));
      auto* out = reinterpret_cast<unsigned char*>(signerDer.data());
      i2d_X509(signer, &out);
    }
  }
  sk_X509_free(signers);
  if (signerDer.empty()) return fail("signer certificate missing");
  const std::string pin = crypto::sha256(signerDer);
  if (toHex(std::span(reinterpret_cast<const uint8_t*>(pin.data()), pin.size())) != text::asciiLower(text::trimSpace(signerSha256))) {
    return fail("signed by another certificate");
  }
  std::unique_ptr<BIO, BioFree> data(BIO_new_mem_buf(inner, static_cast<int>(innerLen)));
  if (!data || PKCS7_verify(p7.get(), nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    return fail("signature does not verify");
  }

  // The content's DigestInfo, after its first element (the data type), against the file.
  const unsigned char* first = nullptr;
  long firstLen = 0;
  const unsigned char* walk = inner;
  if (!derElement(walk, innerLen, &first, &firstLen, &tag) || tag != V_ASN1_SEQUENCE) return fail("indirect data malformed");
  const unsigned char* digestInfo = walk;
  std::unique_ptr<X509_SIG, SigFree> info(d2i_X509_SIG(nullptr, &digestInfo, static_cast<long>(inner + innerLen - walk)));
  if (!info) return fail("digest info malformed");
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* signedDigest = nullptr;
  X509_SIG_get0(info.get(), &alg, &signedDigest);
  const ASN1_OBJECT* algObj = nullptr;
  X509_ALGOR_get0(&algObj, nullptr, nullptr, alg);
  const int nid = OBJ_obj2nid(algObj);
  if (nid != NID_sha256 && nid != NID_sha384 && nid != NID_sha512) return fail("digest algorithm not accepted");
  auto actual = imageDigest(f, l, EVP_get_digestbynid(nid));
  if (!actual) return std::unexpected(actual.error());
  if (actual->size() != static_cast<size_t>(ASN1_STRING_length(signedDigest)) ||
      std::memcmp(actual->data(), ASN1_STRING_get0_data(signedDigest), actual->size()) != 0) {
    return fail("file changed after signing");
  }
  return {};
}

Result<> verifyDetachedOpenPGP(const std::string& data, const std::string& signature, const std::string& keyring,
                               const std::string& home, std::chrono::milliseconds limit) {
  std::string gpgv;
  for (const char* candidate : {"/usr/bin/gpgv", "/bin/gpgv"}) {
    if (files::isExecutable(candidate)) {
      gpgv = candidate;
      break;
    }
  }
  if (gpgv.empty()) return fail("gpgv not found");
  // gpgv reads a name without a slash inside its home folder: only a full path names the
  // build's keyring.
  if (!keyring.starts_with("/") || !files::isReadableFile(keyring)) return fail("keyring unreadable: " + keyring);
  const std::string status = files::join({home, "gpgv-status"});
  platform::LaunchSpec spec;
  spec.path = gpgv;
  spec.args = {"--homedir", home, "--status-fd", "1", "--keyring", keyring, "--", signature, data};
  spec.outputFile = status;
  auto code = platform::runWithLimit(platform::systemLauncher(), spec, limit);
  auto out = files::readAll(status, 1 << 20);
  (void)files::removeFile(status);
  if (!code) return std::unexpected(code.error());
  // The exit status and a valid-signature line both: an expired or revoked key ends non-zero,
  // and the status line shows the good signature was the one checked.
  if (*code != 0 || !out || out->find("[GNUPG:] VALIDSIG ") == std::string::npos ||
      out->find("[GNUPG:] BADSIG ") != std::string::npos) {
    return fail("no good signature from the keyring");
  }
  return {};
}

}  // namespace vlm
