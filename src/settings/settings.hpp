// Build settings: compiled-in defaults in one place, overridable by `velmora-settings.json`
// beside the executable or by `--settings FILE` (for packagers, the demo and tests).
// Nothing in the user's data folder is ever read here.
#pragma once

#include <string>

#include "util/error.hpp"

namespace vlm {

struct Settings {
  // Loopback port of serve mode. Fixed so the page's origin, and with it the browser's local
  // storage of the page, stays the same from run to run.
  int servePort = 38620;
};

// The compiled defaults.
Settings defaultSettings();

// Applies the JSON object in `text` over `base`. Unknown keys and wrong kinds are errors, so a
// misspelt setting is reported instead of silently ignored.
Result<Settings> applySettingsText(Settings base, std::string_view text, const std::string& origin);

// Defaults, then `<programDir>/velmora-settings.json` when present, then `explicitFile` when
// not empty (it must exist).
Result<Settings> loadSettings(const std::string& programDir, const std::string& explicitFile);

}  // namespace vlm
