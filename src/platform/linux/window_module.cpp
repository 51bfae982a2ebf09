// The window module's one exported symbol: the table the program loads at run time.
#include "platform/window.hpp"

namespace {

const vlm::platform::WindowModule kModule{
    vlm::platform::kWindowModuleVersion,
    &vlm::platform::runWindow,
    &vlm::platform::requestWindowShutdown,
    &vlm::platform::presentWindow,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const vlm::platform::WindowModule* velmora_window_module() {
  return &kModule;
}
