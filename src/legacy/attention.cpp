/*
 * Passes notices and attention marks to the window's shell context, and does nothing while there
 * is none. toastText prepares the wording and can veto a notification by returning no value.
 */
#include "legacy/attention.hpp"

#include "util/text.hpp"

namespace vlm {

std::optional<std::pair<std::string, std::string>> toastText(std::string_view titleText, std::string_view bodyText) {
  std::string title(text::trimSpace(titleText)), body(text::trimSpace(bodyText));
  if (title.empty() && body.empty()) return std::nullopt;
  constexpr size_t kMaxChars = 160;
  size_t chars = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so only first bytes are counted. The cut
    // falls at the start of character 161 and splits none: 200 three-byte characters are cut at
    // byte 480, giving 483 with the dots.
    if ((static_cast<unsigned char>(body[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (++chars > kMaxChars) {
      body.resize(i);
      body += "...";
      break;
    }
  }
  if (title.empty()) title = "Velmora";
  return std::pair{std::move(title), std::move(body)};
}

void ShowDesktopNotification(LegacyApp& app, const std::string& title, const std::string& message) {
  platform::ShellContext* ctx = app.context();
  if (!ctx || !ctx->isMinimised()) return;
  if (auto shown = toastText(title, message)) ctx->showNotification(shown->first, shown->second);
}

void FlashTaskbarForMessage(LegacyApp& app) {
  if (platform::ShellContext* ctx = app.context()) ctx->requestAttention(true);
}

void StopTaskbarFlash(LegacyApp& app) {
  if (platform::ShellContext* ctx = app.context()) ctx->requestAttention(false);
}

}  // namespace vlm
