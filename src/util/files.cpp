#include "util/files.hpp"

#include <cctype>
#include <vector>

namespace vlm::files {

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  // A drive's root ("C:/") is a root like "/": ".." never climbs above it.
  std::string_view root;
  if (path.front() == '/') {
    root = path.substr(0, 1);
  } else if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '/') {
    root = path.substr(0, 3);
  }
  const bool rooted = !root.empty();
  path.remove_prefix(root.size());
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string r(root);
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (r.empty()) return ".";
  return r;
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string r;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!r.empty()) r += '/';
    r += p;
  }
  if (r.empty()) return "";
  return clean(r);
}

File::File(File&& o) noexcept : native_(o.native_) { o.native_ = kClosed; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    native_ = o.native_;
    o.native_ = kClosed;
  }
  return *this;
}

File::~File() { close(); }

std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string fromFsPath(const std::filesystem::path& path) {
  std::u8string s = path.generic_u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace vlm::files
