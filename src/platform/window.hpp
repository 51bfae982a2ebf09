// The desktop window: a native window hosting the web view that shows the embedded page.
// `runWindow` blocks on the GUI loop until the application quits. The program reaches these
// through `WindowModule`: the window and its GUI libraries live in a module loaded only when a
// window is shown, so serve mode never maps them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "util/error.hpp"

namespace vlm::platform {

struct Asset {
  std::string_view body;
  std::string_view mimeType;
};

// The Content-Security-Policy the page is answered with wherever the program serves it (serve
// mode, the Windows view): its own scripts and styles only, pictures also from the web, frames
// only from HTTPS pages, and never framed itself.
inline constexpr char kPageContentPolicy[] =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; frame-src https:; frame-ancestors 'none'";

struct WindowOptions {
  std::string title;
  int width = 0, height = 0, minWidth = 0, minHeight = 0;
  // Red, green, blue on 0-255; alpha on the same scale as given by the caller.
  int bgRed = 255, bgGreen = 255, bgBlue = 255, bgAlpha = 255;
  std::string windowClass;
  // Folder for the web view's own storage (local storage survives restarts there).
  std::string webDataDir;
  // Embedded page files by path ("/index.html", "/assets/x.js"); nullopt when unknown.
  std::function<std::optional<Asset>(std::string_view path)> asset;
  // One bridge request from the page (a JSON text); `reply` may be called from any thread.
  std::function<void(std::string request, std::function<void(std::string reply)> reply)> onMessage;
  ShellHooks hooks;
};

// Runs the window until quit. Errors: the display cannot be opened, the view cannot start.
Result<> runWindow(WindowOptions options);

// Ends the run from a signal: the shutdown hook runs (the before-close hook is not asked)
// and `runWindow` returns. Safe from any thread; a no-op when no window runs.
void requestWindowShutdown();

}  // namespace vlm::platform

namespace vlm::platform {

// Brings the running window to the front (a later start asked for it). Safe from any thread.
void presentWindow();

}  // namespace vlm::platform

namespace vlm::platform {

// The window module's table of entry points (the functions above).
struct WindowModule {
  int version;
  Result<> (*run)(WindowOptions options);
  void (*requestShutdown)();
  void (*present)();
};
inline constexpr int kWindowModuleVersion = 1;
inline constexpr char kWindowModuleFile[] = "velmora-window.so";

// Loads the window module from `folder` (the program's own). Error: a text naming the file
// and why it could not be loaded.
Result<const WindowModule*> loadWindowModule(const std::string& folder);

}  // namespace vlm::platform
