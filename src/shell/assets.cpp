/*
 * Compares the path with the embedded table's entries in turn; the match is exact and
 * case-sensitive, and no match gives nullopt.
 */
#include "shell/assets.hpp"

namespace vlm::assets {

std::optional<platform::Asset> find(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (size_t i = 0; i < kFileCount; ++i) {
    const File& f = kFiles[i];
    if (path == f.path) {
      return platform::Asset{std::string_view(reinterpret_cast<const char*>(f.data), f.size), f.mimeType};
    }
  }
  return std::nullopt;
}

}  // namespace vlm::assets
