// Who published an update. A Windows setup program carries an Authenticode signature, checked
// here with OpenSSL against one pinned signing certificate (no chain to the system's roots, no
// revocation list: the pin is the whole trust). A Debian package comes with a detached OpenPGP
// signature that Debian's gpgv checks against the keyring the build names.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/files.hpp"

namespace vlm {

// Ok when the Portable Executable in `file` (`size` bytes, read only through readAt) carries one
// Authenticode signature that verifies, was made by the certificate whose DER has the SHA-256
// `signerSha256` (hexadecimal, any case), and whose signed digest is the file's image digest.
// The certificate table must end the file: bytes after it would be outside the signed digest.
// The error says which check failed (for logs and tests; the user reads "安装包签名无效").
Result<> verifyAuthenticode(files::File& file, long long size, std::string_view signerSha256);

// Ok when `gpgv` finds a good signature in `signature` over `data` by a key of `keyring`.
// `home` is a private folder for gpgv's own files; the check ends within `limit`.
Result<> verifyDetachedOpenPGP(const std::string& data, const std::string& signature, const std::string& keyring,
                               const std::string& home, std::chrono::milliseconds limit);

}  // namespace vlm
