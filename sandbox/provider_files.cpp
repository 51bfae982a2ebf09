// Feeds and files: the update feeds of the code host and the bucket, the package (and the
// Windows installer, when given one) in each of its serving modes, and the core served for
// repairs by download.
#include "sandbox/provider_impl.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

namespace vlm::sandbox {

// Update feeds and packages on the three allowed hosts (and the code site's attachment host).
bool Provider::Impl::updateRoute(const std::string& host, const std::string& path, httplib::Response& res) {
  std::string version, mode, signature;
  int delay = 0;
  size_t size = 0;
  {
    std::lock_guard lock(mu);
    version = updateVersion;
    mode = updateMode;
    delay = updateDelayMs;
    size = updateSize;
    signature = updateSignature;
  }
  const std::string& signedDir = o.signedUpdate;
  const std::string deb = "velmora-" + version + "-amd64.deb", exe = "velmora-" + version + "-setup.exe";
  // Each feed names the files at its own host's place.
  auto feed = [&](const std::string& place) {
    if (version.empty()) return sendJson(res, 404, {{"error", "no update"}});
    sendJson(res, 200, {{"pc", {{"version", version}, {"url", place + exe}}}, {"linux", {{"version", version}, {"url", place + deb}}}});
  };
  if (host == "code.velmora.test" && path == "/velmora/client/raw/master/update.json") {
    feed("https://code.velmora.test/velmora/client/releases/download/v1.0/");
    return true;
  }
  if (host == "bucket.velmora.test" && path == "/velmora/update.json") {
    feed("https://bucket.velmora.test/velmora/");
    return true;
  }
  if (host == "api.velmora.test" && path == "/api/client/check-update") {
    feed("https://api.velmora.test/apps/");
    return true;
  }
  if (version.empty()) return false;
  // The Windows installer is there only when the sandbox was given one; a package's detached
  // signature only with a signed-update folder.
  std::string installer = o.windowsInstaller;
  if (!signedDir.empty() && std::filesystem::is_regular_file(signedDir + "/setup.ours.exe")) {
    installer = signedDir + "/setup." + (signature == "tampered" ? std::string("ours") : signature) + ".exe";
  }
  std::string file;
  if (path.ends_with("/" + deb)) file = deb;
  else if (path.ends_with("/" + deb + ".sig") && !signedDir.empty()) file = deb + ".sig";
  else if (path.ends_with("/" + exe) && !installer.empty()) file = exe;
  else return false;
  if (host == "code.velmora.test" && path == "/velmora/client/releases/download/v1.0/" + file) {
    res.set_redirect("https://objects.velmora.test/releases/" + file);
    return true;
  }
  bool package = (host == "objects.velmora.test" && path == "/releases/" + file) ||
                 (host == "bucket.velmora.test" && path == "/velmora/" + file) ||
                 (host == "api.velmora.test" && path == "/apps/" + file);
  if (!package) return false;
  if (mode == "error") {
    res.status = 500;
    return true;
  }
  if (file == deb + ".sig") {
    auto sig = signature == "none" ? Result<std::string>(fail("unsigned"))
                                   : files::readAll(signedDir + "/package.deb." + (signature == "other" ? "other" : "ours") + ".sig", 1 << 16);
    if (!sig) {
      res.status = 404;
      return true;
    }
    res.set_content(std::move(*sig), "application/pgp-signature");
    return true;
  }
  // "tampered": one byte of the signed file changed, in its middle (never the signature's part).
  // Either a package made up on the spot (a Debian archive's first member, then filler) or the
  // given installer's bytes (then filler, for the oversized one). Streamed in blocks, so even
  // the oversized one is never held in memory. "broken" leaves out the head: the archive's
  // member, or the installer's DOS header with the way to its PE header.
  // A block comes back empty when the installer file could not be read.
  std::function<std::string(size_t, size_t)> block;
  std::string type = "application/vnd.debian.binary-package";
  if (file == exe || !signedDir.empty()) {
    const std::string source = file == exe ? installer : signedDir + "/package.deb";
    std::error_code ec;  // the file is as long as it is; the size set applies to a made-up package
    size = std::filesystem::file_size(source, ec);
    if (ec) {
      res.status = 404;
      return true;
    }
    if (file == exe) type = "application/vnd.microsoft.portable-executable";
    const size_t flip = signature == "tampered" && !signedDir.empty() ? size / 3 : SIZE_MAX;
    block = [installer = source, length = size, mode, flip](size_t offset, size_t n) {
      std::string b(n, 'v');
      if (offset < length) {
        std::ifstream in(installer, std::ios::binary);
        size_t want = std::min(n, length - offset);
        if (!in.seekg(static_cast<std::streamoff>(offset)) || !in.read(b.data(), static_cast<std::streamsize>(want))) return std::string();
      }
      if (mode == "broken") {
        for (size_t i = offset; i < 64 && i < offset + n; ++i) b[i - offset] = 'v';
      }
      if (flip >= offset && flip < offset + n) b[flip - offset] = static_cast<char>(b[flip - offset] ^ 1);
      return b;
    };
  } else {
    block = [mode](size_t offset, size_t n) {
      std::string b(n, 'v');
      static const std::string head = std::string("!<arch>\n") + "debian-binary   1700000000  0     0     100644  4         `\n2.0\n";
      if (mode != "broken") {
        for (size_t i = offset; i < head.size() && i < offset + n; ++i) b[i - offset] = head[i];
      }
      return b;
    };
  }
  if (mode == "huge") {
    auto sent = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(type, [sent, block](size_t, httplib::DataSink& sink) {
      const size_t total = (128u << 20) + 1;
      if (*sent >= total) {
        sink.done();
        return true;
      }
      size_t n = std::min<size_t>(1u << 20, total - *sent);
      std::string b = block(*sent, n);
      if (b.empty()) return false;
      *sent += n;
      return sink.write(b.data(), b.size());
    });
    return true;
  }
  res.set_content_provider(size, type,
                           [mode, delay, size, block](size_t offset, size_t, httplib::DataSink& sink) {
                             if (mode == "short" && offset >= size / 2) return false;  // the connection breaks
                             if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                             size_t n = std::min<size_t>(64 * 1024, size - offset);
                             std::string b = block(offset, n);
                             if (b.empty()) return false;
                             return sink.write(b.data(), b.size());
                           });
  return true;
}

void Provider::Impl::coreFile(httplib::Response& res) {
  std::string mode;
  {
    std::lock_guard lock(mu);
    mode = coreDownload;
  }
  Result<std::string> bytes = fail("no core");
  if (!o.coreFile.empty()) bytes = files::readAll(o.coreFile, 512u << 20);
  if (!bytes) {
    res.status = 404;
    return;
  }
  if (mode == "short") bytes->resize(std::min<size_t>(bytes->size(), 512 * 1024));
  if (mode == "wrong" && !bytes->empty()) bytes->back() = static_cast<char>(bytes->back() ^ 0x5a);
  res.set_content(std::move(*bytes), "application/octet-stream");
}

}  // namespace vlm::sandbox
