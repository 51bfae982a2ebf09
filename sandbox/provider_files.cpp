// Feeds and files: the update feeds of the code host and the bucket, the package in each of
// its serving modes, and the core served for repairs by download.
#include "sandbox/provider_impl.hpp"

namespace vlm::sandbox {

// Update feeds and packages on the three allowed hosts (and the code site's attachment host).
bool Provider::Impl::updateRoute(const std::string& host, const std::string& path, httplib::Response& res) {
  std::string version, mode;
  int delay = 0;
  size_t size = 0;
  {
    std::lock_guard lock(mu);
    version = updateVersion;
    mode = updateMode;
    delay = updateDelayMs;
    size = updateSize;
  }
  const std::string file = "velmora-" + version + "-amd64.deb";
  auto feed = [&](const std::string& url) {
    if (version.empty()) return sendJson(res, 404, {{"error", "no update"}});
    sendJson(res, 200, {{"pc", {{"version", version}, {"url", "https://api.velmora.test/apps/velmora-" + version + "-setup.exe"}}},
                        {"linux", {{"version", version}, {"url", url}}}});
  };
  if (host == "code.velmora.test" && path == "/velmora/client/raw/master/update.json") {
    feed("https://code.velmora.test/velmora/client/releases/download/v1.0/" + file);
    return true;
  }
  if (host == "bucket.velmora.test" && path == "/velmora/update.json") {
    feed("https://bucket.velmora.test/velmora/" + file);
    return true;
  }
  if (host == "api.velmora.test" && path == "/api/client/check-update") {
    feed("https://api.velmora.test/apps/" + file);
    return true;
  }
  if (version.empty()) return false;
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
  // A package made up on the spot: a Debian archive's first member, then filler. Streamed
  // in blocks, so even the oversized one is never held in memory.
  auto block = [mode](size_t offset, size_t n) {
    std::string b(n, 'v');
    static const std::string head = std::string("!<arch>\n") + "debian-binary   1700000000  0     0     100644  4         `\n2.0\n";
    if (mode != "broken") {
      for (size_t i = offset; i < head.size() && i < offset + n; ++i) b[i - offset] = head[i];
    }
    return b;
  };
  if (mode == "huge") {
    auto sent = std::make_shared<size_t>(0);
    res.set_chunked_content_provider("application/octet-stream", [sent, block](size_t, httplib::DataSink& sink) {
      const size_t total = (128u << 20) + 1;
      if (*sent >= total) {
        sink.done();
        return true;
      }
      size_t n = std::min<size_t>(1u << 20, total - *sent);
      std::string b = block(*sent, n);
      *sent += n;
      return sink.write(b.data(), b.size());
    });
    return true;
  }
  res.set_content_provider(size, "application/vnd.debian.binary-package",
                           [mode, delay, size, block](size_t offset, size_t, httplib::DataSink& sink) {
                             if (mode == "short" && offset >= size / 2) return false;  // the connection breaks
                             if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                             size_t n = std::min<size_t>(64 * 1024, size - offset);
                             std::string b = block(offset, n);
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
