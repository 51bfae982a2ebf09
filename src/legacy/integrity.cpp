#include "legacy/integrity.hpp"

#include <cstdio>
#include <utility>
#include <filesystem>
#include <fmt/format.h>

#include "platform/elevation.hpp"
#include "platform/paths.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"
#include "util/text.hpp"

namespace vlm {

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(300);

std::string lowerTrim(std::string_view s) {
  std::string out(text::trimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string expectedDigest(const LegacyApp& app) { return lowerTrim(app.settings().coreSha256); }

long long minimumSize(const LegacyApp& app) { return app.settings().coreMinSize; }

std::string hexOf(crypto::Sha256Stream& h) {
  std::string d = h.finish();
  return toHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
}

// Writes `bytes` to the core's path with mode 0755 after removing what is there. A failed
// write leaves the core missing, which the next verification reports as such.
bool writeCore(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  const std::string folder = files::fromFsPath(files::fsPath(path).parent_path());
  std::filesystem::create_directories(files::fsPath(folder), ec);
  (void)files::setMode(folder, 0755);
  (void)files::removeFile(path);
  auto file = files::createFile(path, 0755, files::Create::Truncate);
  if (!file) return false;
  bool ok = file->write(bytes);
  return file->close() && ok;
}

// Why the last elevated step failed, for the repair's text (calls never overlap).
std::string gElevationFailure;

// Where the user may not write the core (the program folder of a per-machine install), the
// bytes are staged in the data folder and the client's own program, elevated, checks and puts
// them in place. Only for a repair the user asked for: no prompt comes out of nowhere.
bool placeCoreElevated(const LegacyApp& app, const std::string& bytes, std::string& why) {
  const std::string staged = files::join({app.paths().dataDir, "core-repair", files::fromFsPath(files::fsPath(app.paths().singboxExePath()).filename())});
  if (auto d = files::makeDirs(files::fromFsPath(files::fsPath(staged).parent_path()), 0700); !d) {
    why = d.error().text;
    return false;
  }
  if (auto w = files::writeAtomic(staged, bytes, 0600); !w) {
    why = w.error().text;
    return false;
  }
  platform::Elevator& elevator = app.elevator ? *app.elevator : platform::systemElevator();
  const std::string program = files::join({app.paths().baseDir, std::string("velmora") + platform::kProgramSuffix});
  auto r = elevator.installCore(program, staged);
  (void)files::removeFile(staged);
  if (!r) {
    why = r.error().text;
    return false;
  }
  return true;
}

// Puts `bytes` in place as the core: directly where the user may write, else (when allowed)
// through the elevated step. Why it could not is left in the application log.
bool placeCore(const LegacyApp& app, const std::string& bytes, bool mayElevate) {
  if (writeCore(app.paths().singboxExePath(), bytes)) return true;
  if (!mayElevate) {
    gElevationFailure = "核心组件位于受保护的安装目录，修复需要管理员授权：请点击修复，并在系统提示时允许";
    return false;
  }
  std::string why;
  if (placeCoreElevated(app, bytes, why)) return true;
  app.appendAppLog("singbox elevated repair failed: " + why);
  gElevationFailure = "核心组件位于受保护的安装目录，需要管理员授权才能修复（" + why + "）";
  return false;
}

IntegrityResult extended(IntegrityResult r, std::string_view more) {
  r.Reason += more;
  return r;
}

}  // namespace

json toJsonValue(const IntegrityResult& r) {
  return json{{"ok", r.OK},         {"reason", r.Reason}, {"size", r.Size},
              {"repaired", r.Repaired}, {"source", r.Source}, {"need_download", r.NeedDownload}};
}

Result<std::string> fileSHA256(const std::string& path) {
  auto file = files::openRead(path);
  if (!file) return std::unexpected(file.error());
  crypto::Sha256Stream h;
  char buf[1 << 16];
  for (;;) {
    long long n = file->read(buf, sizeof buf);
    if (n < 0) return fail(fmt::format("read {}: failed", path));
    if (n == 0) break;
    h.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return hexOf(h);
}

IntegrityResult verifySingbox(const LegacyApp& app) {
  IntegrityResult r;
  std::string path = app.paths().singboxExePath();
  const long long size = files::fileSize(path);
  if (size < 0 || !files::isReadableFile(path)) {
    r.Reason = "核心组件缺失（可能被安全软件删除）";
    return r;
  }
  r.Size = size;
  if (size < minimumSize(app)) {
    r.Reason = fmt::format("核心组件不完整，仅 {} 字节（可能被安全软件清空）", size);
    return r;
  }
  if (std::string want = expectedDigest(app); !want.empty()) {
    auto got = fileSHA256(path);
    if (!got) {
      r.Reason = "核心组件无法读取：" + got.error().text;
      return r;
    }
    if (*got != want) {
      r.Reason = "核心组件校验不通过（文件被修改或版本不匹配）";
      return r;
    }
  }
  // Whole and unchanged but not runnable (its execute bits taken, or a noexec mount): the
  // connection would fail at the start, so the check must too.
  if (!files::isExecutable(path)) {
    r.Reason = "核心组件无法执行（执行权限被移除）";
    return r;
  }
  r.OK = true;
  return r;
}

void saveSingboxBackup(const LegacyApp& app) {
  std::string core = app.paths().singboxExePath();
  std::string copy = app.paths().backupSingboxPath();
  long long size = files::fileSize(core);
  if (size < minimumSize(app)) return;
  // The copy is refreshed only when it differs: with an expected digest (which the core has
  // just matched) when the copy's digest differs from it, without one when its size does.
  if (files::fileSize(copy) == size) {
    std::string want = expectedDigest(app);
    if (want.empty()) return;
    if (auto got = fileSHA256(copy); got && *got == want) return;
  }
  if (!files::makeDirs(files::fromFsPath(files::fsPath(copy).parent_path()), 0755)) return;
  auto bytes = files::readAll(core, 512u << 20);
  if (!bytes) return;
  std::string tmp = copy + ".tmp";
  auto file = files::createFile(tmp, 0644, files::Create::Truncate);
  if (!file) return;
  bool ok = file->write(*bytes);
  ok = file->close(true) && ok;
  if (!ok || !files::replaceFile(tmp, copy)) (void)files::removeFile(tmp);
}

bool restoreSingboxFromBackup(const LegacyApp& app, bool mayElevate) {
  std::string copy = app.paths().backupSingboxPath();
  if (files::fileSize(copy) < minimumSize(app)) return false;
  if (std::string want = expectedDigest(app); !want.empty()) {
    auto got = fileSHA256(copy);
    if (!got || *got != want) return false;
  }
  auto bytes = files::readAll(copy, 512u << 20);
  if (!bytes) return false;
  return placeCore(app, *bytes, mayElevate);
}

bool restoreSingboxFromInstall(const LegacyApp& app, bool mayElevate) {
  std::filesystem::path base = std::filesystem::absolute(files::fsPath(app.paths().baseDir)).lexically_normal();
  if (!base.has_filename()) base = base.parent_path();
  std::string core = app.paths().singboxExePath();
  std::string name = files::fromFsPath(files::fsPath(core).filename());
  for (const auto& up : {base.parent_path(), base.parent_path().parent_path()}) {
    std::string candidate = files::fromFsPath(up / "core" / files::fsPath(name));
    if (files::fileSize(candidate) < minimumSize(app)) continue;
    auto bytes = files::readAll(candidate, 512u << 20);
    if (!bytes) continue;
    if (placeCore(app, *bytes, mayElevate)) return true;
  }
  return false;
}

bool downloadSingbox(const LegacyApp& app) {
  const Settings& s = app.settings();
  std::string url = s.serviceRoot + "/down/deps/" + s.coreDownloadFile;
  if (!url.starts_with("https://")) return false;
  net::ClientOptions o;
  o.timeout = kDownloadTimeout;
  o.redirects = net::RedirectMode::Refuse;
  o.extraCAFile = s.extraCAFile;
  o.connectTo = s.connectTo;
  net::HttpClient client(std::move(o));

  std::string core = app.paths().singboxExePath();
  std::string part = core + ".download";
  files::File file;
  bool opened = false, writeFailed = false;
  long long written = 0;
  crypto::Sha256Stream digest;
  net::Request req;
  req.url = url;
  // The file is opened at the headers of a 200 answer (the sink's first, empty block), so any
  // other answer leaves nothing; its body is never read.
  req.sink = [&](int, const std::vector<net::Header>&, std::string_view block) {
    if (!opened) {
      opened = true;
      std::error_code ec;
      std::filesystem::create_directories(files::fsPath(core).parent_path(), ec);
      auto created = files::createFile(part, 0644, files::Create::Truncate);
      if (!created) return false;
      file = std::move(*created);
    }
    if (!file.isOpen()) return false;
    if (!file.write(block)) {
      writeFailed = true;
      return false;
    }
    digest.update(block);
    written += static_cast<long long>(block.size());
    return true;
  };
  auto r = client.send(req);
  auto discard = [&] {
    file.close();
    if (opened) (void)files::removeFile(part);
    return false;
  };
  if (!r) {
    // The ".download" file could not be created or written: no log line of its own.
    if ((opened && !file.isOpen()) || writeFailed) return discard();
    app.appendAppLog("singbox download failed: " + r.error().text);
    return discard();
  }
  if (r->status != 200) {
    app.appendAppLog(fmt::format("singbox download http {}", r->status));
    return discard();
  }
  if (!file.isOpen()) return discard();
  bool closed = file.close();
  if (!closed || writeFailed || written < minimumSize(app)) return discard();
  if (std::string want = expectedDigest(app); !want.empty() && hexOf(digest) != want) {
    app.appendAppLog("singbox download hash mismatch");
    return discard();
  }
  (void)files::removeFile(core);
  if (files::replaceFile(part, core)) {
    (void)files::setMode(core, 0755);
    return true;
  }
  // The program folder is not the user's: the checked download goes in through the elevated
  // step (the download itself has been written to the data folder's side of nothing yet).
  auto bytes = files::readAll(part, 512u << 20);
  bool placed = bytes && placeCore(app, *bytes, true);
  (void)files::removeFile(part);
  return placed;
}

IntegrityResult EnsureSingboxIntegrity(const LegacyApp& app, bool mayElevate) {
  gElevationFailure.clear();
  IntegrityResult r = verifySingbox(app);
  if (r.OK) {
    saveSingboxBackup(app);
    return r;
  }
  app.appendAppLog("singbox integrity failed: " + r.Reason);
  if (restoreSingboxFromBackup(app, mayElevate)) {
    if (IntegrityResult again = verifySingbox(app); again.OK) {
      again.Repaired = true;
      again.Source = "backup";
      app.appendAppLog("singbox restored from backup");
      return again;
    }
  }
  if (restoreSingboxFromInstall(app, mayElevate)) {
    if (IntegrityResult again = verifySingbox(app); again.OK) {
      again.Repaired = true;
      again.Source = "install";
      saveSingboxBackup(app);
      app.appendAppLog("singbox restored from install dir");
      return again;
    }
  }
  r.NeedDownload = true;
  if (!gElevationFailure.empty()) return extended(std::move(r), "，" + std::exchange(gElevationFailure, {}));
  return extended(std::move(r), "，本地备份也已损坏或丢失，需要重新下载核心组件");
}

IntegrityResult RepairSingboxByDownload(const LegacyApp& app) {
  IntegrityResult r = verifySingbox(app);
  if (r.OK) {
    saveSingboxBackup(app);
    return r;
  }
  gElevationFailure.clear();
  // Without a digest to check against, a downloaded executable would be run on the strength
  // of its size alone; this build then leaves the repair to a reinstallation.
  if (expectedDigest(app).empty()) {
    app.appendAppLog("singbox download refused: no expected digest configured");
    return extended(std::move(r), "，此版本未配置核心组件校验值，不能下载修复，请重新安装本软件");
  }
  if (downloadSingbox(app)) {
    if (IntegrityResult again = verifySingbox(app); again.OK) {
      again.Repaired = true;
      again.Source = "download";
      saveSingboxBackup(app);
      app.appendAppLog("singbox restored by user-initiated download");
      return again;
    }
  }
  if (!gElevationFailure.empty()) return extended(verifySingbox(app), "，" + std::exchange(gElevationFailure, {}));
  return extended(verifySingbox(app), "，下载修复失败，请将本软件安装目录加入杀毒软件白名单后重新安装");
}

Result<> InstallStagedCore(const Paths& paths, const Settings& settings, const std::string& staged) {
  const std::string want = lowerTrim(settings.coreSha256);
  if (want.empty()) return fail("此版本未配置核心组件校验值，不能以管理员身份修复");
  auto bytes = files::readAll(staged, 512u << 20);
  if (!bytes) return fail("读取待修复的核心组件失败：" + bytes.error().text);
  if (static_cast<long long>(bytes->size()) < settings.coreMinSize) return fail("待修复的核心组件不完整");
  crypto::Sha256Stream digest;
  digest.update(*bytes);
  if (hexOf(digest) != want) return fail("待修复的核心组件校验不通过");
  if (!writeCore(paths.singboxExePath(), *bytes)) return fail("写入核心组件失败：" + paths.singboxExePath());
  return {};
}

std::vector<std::string> WhitelistPaths(const LegacyApp& app) {
  return {app.paths().baseDir, app.paths().dataDir, app.paths().singboxExePath()};
}

}  // namespace vlm
