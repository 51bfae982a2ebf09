// The support bundle: a header and the redacted tails of the trace and the core's log, uploaded
// idempotently (the same prepared body until the service confirms it) or saved to a file.
#include <array>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <re2/re2.h>

#include "app/app.hpp"
#include "app/session.hpp"
#include "platform/random.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"
#include "util/version.hpp"

namespace vlm {
namespace {

// Oldest trace first, so the joined trace sections read forward in time. The core's log comes last
// and is thus the part kept longest when the text is cut from the front.
constexpr std::array<const char*, 5> kBundleFiles = {"events.jsonl.3", "events.jsonl.2", "events.jsonl.1", "events.jsonl",
                                                     "core.log"};
constexpr size_t kBundleLimit = 921600;

std::string utcNow(const platform::Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Used in file names, hence no colons. The resolution is one second, so two calls within the same
// second give the same name.
std::string localStamp(const platform::Clock& clock) {
  std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

// The core's log lives with the machine's own data (the local application data on Windows),
// the event trace with the user's.
std::string App::bundleFile(std::string_view name) const {
  if (name == "core.log") return legacy_->paths().logPath();
  return files::join({data_, name});
}

std::string App::bundleHeader() {
  return fmt::format("Velmora {}\n导出时间 {}\n会话 {}\n不包含密码、订阅链接或完整节点配置。\n核心运行：{}\n", kClientVersion,
                     utcNow(clock_), session_, Status().running);
}

std::string App::collectSupportDiagnostics() {
  std::string text = bundleHeader();
  for (const char* name : kBundleFiles) {
    auto tail = files::readTail(bundleFile(name), 131072);
    // A file that cannot be read is left out together with its heading; the bundle is still built
    // from the others.
    if (!tail) continue;
    // A tail can begin in the middle of a character, so the bytes are made valid UTF-8 before
    // scrubLog runs its RE2 patterns, which read UTF-8.
    text += fmt::format("\n--- {} ---\n{}\n", name, scrubLog(blankControls(toValidUTF8(*tail))));
  }
  if (text.size() <= kBundleLimit) return text;
  // Keeps the first 1024 bytes, where the header stands, and the last 920576, together 921600; the
  // marker between them comes on top. Both cuts may split a character, so each piece is repaired
  // again.
  return toValidUTF8(std::string_view(text).substr(0, 1024)) + "\n[日志已限量截取]\n" +
         toValidUTF8(std::string_view(text).substr(text.size() - 920576));
}

Result<DiagnosticUpload> App::UploadDiagnostics(const std::string& token, bool save) {
  // Held through the network request, so a second call waits and then sees whether the pending
  // bundle was confirmed or is still to be sent.
  std::lock_guard lock(diagnosticMu_);
  if (token.empty()) return fail("请先登录后上报诊断日志");
  const std::string owner = crypto::sha256(token);
  // An unconfirmed bundle is reused for the same token, with the same request key and text, so a
  // retry repeats the identical body. Another token has another hash and gets a fresh bundle.
  if (!pendingDiagnostic_ || pendingDiagnostic_->owner != owner) {
    trace("diagnostics.upload.begin");
    std::string text = collectSupportDiagnostics();
    std::array<uint8_t, 16> key{};
    platform::systemRandom().fill(key);
    json body{{"client_version", kClientVersion}, {"platform", "linux"}, {"request_key", toHex(key)}, {"text", text}};
    // The replace handler matters: by default the JSON library throws on invalid UTF-8 when
    // dumping.
    pendingDiagnostic_ = DiagnosticPending{owner, body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", text};
  }
  DiagnosticUpload answer;
  if (save) {
    std::string path = files::join({data_, "diagnostic-" + localStamp(clock_) + ".txt"});
    (void)files::makeDirs(data_, 0700);
    // Saving comes before sending, so the local copy remains even if the upload fails. If the save
    // itself fails nothing is sent, and the pending bundle stays for the next call.
    if (auto w = files::writeAtomic(path, pendingDiagnostic_->text, 0600); !w) return std::unexpected(w.error());
    answer.path = path;
  }
  auto r = Request("diagnostics", "POST", pendingDiagnostic_->body, token);
  if (!r) {
    trace("diagnostics.upload.failed");
    return std::unexpected(r.error());
  }
  auto doc = parseJson(*r);
  static const RE2 kReportID("^[0-9a-f]{32}$");
  std::string id;
  if (doc && doc->is_object() && doc->value("ok", json()) == true && doc->contains("report") && (*doc)["report"].is_object()) {
    if (auto it = (*doc)["report"].find("id"); it != (*doc)["report"].end() && it->is_string()) id = it->get<std::string>();
  }
  // `id` stays empty unless the reply has a true "ok" and a report with a text id, so every
  // incomplete reply fails here too. The pending bundle is kept, and the next call with this token
  // sends it again.
  if (!RE2::FullMatch(id, kReportID)) return fail("诊断服务未确认接收，请稍后重试");
  answer.id = id;
  answer.uploaded = true;
  // Dropped only after confirmation; the next upload then collects new logs under a new key.
  pendingDiagnostic_.reset();
  trace("diagnostics.upload.finish", json{{"result", "ok"}});
  return answer;
}

Result<std::string> App::SaveDiagnostics() {
  // Built now: the user asks for the state of this moment, not for a bundle prepared for an
  // upload minutes ago (the upload keeps its own copy beside the data).
  std::string text = collectSupportDiagnostics();
  platform::ShellContext* ctx = ctx_.load();
  if (!ctx) return fail("窗口尚未就绪");
  auto path = ctx->saveFileDialog({"保存诊断日志", "Velmora-诊断-" + localStamp(clock_) + ".txt", {{"文本文件", "*.txt"}}});
  if (!path) return std::unexpected(path.error());
  // A dialog that ends without a path is not an error: the caller gets an empty string and nothing
  // is written.
  if (path->empty()) return std::string();
  if (auto w = files::writeAtomic(*path, text, 0600); !w) return std::unexpected(w.error());
  return *path;
}

Result<std::string> App::ExportDiagnostics() {
  trace("diagnostics.export");
  std::string text = bundleHeader();
  for (const char* name : kBundleFiles) {
    // Reads up to 256 KiB of each file, twice the amount for an upload, and applies no overall
    // limit since the result stays on this machine.
    auto tail = files::readTail(bundleFile(name), 262144);
    if (!tail) continue;
    text += fmt::format("\n--- {} ---\n{}\n", name, scrubLog(*tail));
  }
  std::string path = files::join({data_, "diagnostic-" + localStamp(clock_) + ".txt"});
  (void)files::makeDirs(data_, 0700);
  if (auto w = files::writeAtomic(path, text, 0600); !w) return std::unexpected(w.error());
  return path;
}

json toJsonValue(const DiagnosticUpload& u) {
  json j{{"id", u.id}, {"uploaded", u.uploaded}};
  if (!u.path.empty()) j["path"] = u.path;
  return j;
}

}  // namespace vlm
