// The desktop shell as the back end sees it: the window (or its serve-mode stand-in), named
// events to the page, and the hooks the shell calls. Every method may be called from any
// thread; implementations marshal onto their own loop. Blocking calls have a time limit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace vlm::platform {

struct SaveDialogOptions {
  std::string title;
  std::string defaultFilename;
  std::vector<std::pair<std::string, std::string>> filters;  // display name, pattern ("*.txt")
};

class ShellContext {
 public:
  virtual ~ShellContext() = default;

  virtual void minimise() = 0;
  // True when the user cannot see the window: iconified or hidden (what counts is said by
  // each implementation).
  virtual bool isMinimised() = 0;
  virtual std::pair<int, int> size() = 0;
  virtual void setSize(int width, int height) = 0;
  // Asks the shell to close: the before-close hook decides; when it lets the window close,
  // the shutdown hook runs and the shell's run returns.
  virtual void quit() = 0;
  virtual Result<> setClipboardText(const std::string& text) = 0;
  // The chosen path, or the empty text when the user cancelled.
  virtual Result<std::string> saveFileDialog(const SaveDialogOptions& options) = 0;
  // Sends the named event with its JSON data to the page.
  virtual void emit(const std::string& name, const nlohmann::json& data) = 0;
  // Marks the window as wanting attention until the user comes to it; nothing when it is
  // already in front. `false` withdraws the mark.
  virtual void requestAttention(bool on) = 0;
  // A notification on the desktop, outside the window; a failure to show it is ignored.
  virtual void showNotification(const std::string& title, const std::string& body) = 0;
  // The page's own report of whether it is shown; only a shell whose page lives in a browser
  // has use for it.
  virtual void setPageVisible(bool) {}
};

struct ShellHooks {
  std::function<void(ShellContext&)> startup;
  // True keeps the window open.
  std::function<bool(ShellContext&)> beforeClose;
  std::function<void(ShellContext&)> shutdown;
};

}  // namespace vlm::platform
