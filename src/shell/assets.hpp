// The built page (frontend/dist), carried inside the executable and looked up by URL path.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/window.hpp"

namespace vlm::assets {

struct File {
  const char* path;
  const char* mimeType;
  const unsigned char* data;
  size_t size;
};

extern const File kFiles[];
extern const size_t kFileCount;

// "/" and "" mean "/index.html". Only exact paths of built files are found.
std::optional<platform::Asset> find(std::string_view path);

}  // namespace vlm::assets
