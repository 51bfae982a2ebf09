/*
 * Keeps settings as members of one JSON object in a file. Reads load and parse the whole file;
 * writes and removals go through change, which loads the object, edits it and writes it back
 * atomically.
 */
#include <fmt/format.h>

#include "platform/settings_key.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace vlm::platform {
namespace {

// Every operation reads the file anew, so two stores on one path never disagree.
class FileKey final : public SettingsKey {
 public:
  explicit FileKey(std::string path) : path_(std::move(path)) {}

  Result<std::optional<uint64_t>> readNumber(const std::string& name) override {
    auto doc = load();
    if (!doc) return std::unexpected(doc.error());
    auto it = doc->find(name);
    if (it == doc->end()) return std::optional<uint64_t>();
    // A whole number may be held as signed or unsigned, so both kinds pass unless negative: 5 is
    // accepted, -5 and 5.0 are refused.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0)) {
      return fail(fmt::format("{}: {} is not a number", path_, name));
    }
    return std::optional<uint64_t>(it->get<uint64_t>());
  }

  Result<std::optional<std::string>> readText(const std::string& name) override {
    auto doc = load();
    if (!doc) return std::unexpected(doc.error());
    auto it = doc->find(name);
    if (it == doc->end()) return std::optional<std::string>();
    if (!it->is_string()) return fail(fmt::format("{}: {} is not a text", path_, name));
    return std::optional<std::string>(it->get<std::string>());
  }

  Result<> setNumber(const std::string& name, uint32_t value) override { return change([&](json& d) { d[name] = value; }); }
  Result<> setText(const std::string& name, const std::string& value) override {
    return change([&](json& d) { d[name] = value; });
  }
  Result<bool> remove(const std::string& name) override {
    bool existed = false;
    // The file is rewritten even when the name was absent; existed is reported only once that
    // write has succeeded.
    auto r = change([&](json& d) { existed = d.erase(name) > 0; });
    if (!r) return std::unexpected(r.error());
    return existed;
  }
  void notify() override {}
  std::string id() const override { return "file:" + path_; }

 private:
  Result<json> load() const {
    // A missing file reads as an empty object, so the first write can create it.
    if (files::fileSize(path_) < 0) return json::object();
    auto text = files::readAll(path_, 1 << 20);
    if (!text) return std::unexpected(text.error());
    auto doc = parseJson(*text);
    // A damaged file is an error rather than an empty store: change stops here and does not
    // overwrite it.
    if (!doc || !doc->is_object()) return fail(fmt::format("{}: not a JSON object", path_));
    return *doc;
  }

  template <typename F>
  Result<> change(F f) {
    auto doc = load();
    if (!doc) return std::unexpected(doc.error());
    f(*doc);
    // "a/b/s.json" gives "a/b"; a bare file name gives an empty string, and no directory is made.
    auto dir = path_.substr(0, path_.find_last_of('/') == std::string::npos ? 0 : path_.find_last_of('/'));
    // The result can be dropped because writeAtomic fails by itself when the directory is not
    // there.
    if (!dir.empty()) (void)files::makeDirs(dir, 0700);
    return files::writeAtomic(path_, doc->dump(2) + "\n", 0600);
  }

  std::string path_;
};

}  // namespace

std::unique_ptr<SettingsKey> openFileKey(const std::string& path) { return std::make_unique<FileKey>(path); }

}  // namespace vlm::platform
