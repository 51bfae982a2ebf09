// The page's view of the back end: every bound method of App and LegacyApp, registered once.
#pragma once

#include "app/app.hpp"
#include "shell/bridge.hpp"

namespace vlm {

void registerBindings(bridge::Registry& registry, App& app);

}  // namespace vlm
