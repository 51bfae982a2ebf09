// Loads the window module beside the program with dlopen; it stays loaded for the process.
#include <dlfcn.h>

#include <fmt/format.h>

#include "platform/window.hpp"
#include "util/files.hpp"

namespace vlm::platform {

Result<const WindowModule*> loadWindowModule(const std::string& folder) {
  const std::string path = files::join({folder, kWindowModuleFile});
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(fmt::format("cannot load the window module {}: {}", path, ::dlerror()));
  using Entry = const WindowModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "velmora_window_module"));
  const WindowModule* module = entry ? entry() : nullptr;
  if (!module || module->version != kWindowModuleVersion) {
    return fail(fmt::format("the window module {} does not belong to this program", path));
  }
  return module;
}

}  // namespace vlm::platform
