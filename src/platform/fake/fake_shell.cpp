/*
 * Stands in for the window shell by counting or storing requests instead of acting on them.
 * Recording calls and test queries take the same mutex, so they may come from different threads,
 * and the lists are returned as copies that stay valid while recording goes on.
 */
#include "platform/fake/fake_shell.hpp"

namespace vlm::platform {

void RecordingShell::minimise() {
  std::lock_guard lock(mu_);
  ++minimised_;
}
bool RecordingShell::isMinimised() {
  std::lock_guard lock(mu_);
  // Derived from the count, so it stays true after the first minimise; nothing here restores the
  // window.
  return minimised_ > 0;
}
std::pair<int, int> RecordingShell::size() {
  std::lock_guard lock(mu_);
  return {width_, height_};
}
void RecordingShell::setSize(int width, int height) {
  std::lock_guard lock(mu_);
  width_ = width;
  height_ = height;
}
void RecordingShell::quit() {
  std::lock_guard lock(mu_);
  ++quits_;
}
Result<> RecordingShell::setClipboardText(const std::string& text) {
  std::lock_guard lock(mu_);
  // Keeps only the latest text, unlike events, which pile up in call order.
  clipboard_ = text;
  return {};
}
Result<std::string> RecordingShell::saveFileDialog(const SaveDialogOptions&) {
  std::lock_guard lock(mu_);
  // The answer is not used up: every dialog gets the same one until setSaveAnswer changes it.
  return saveAnswer_;
}
void RecordingShell::emit(const std::string& name, const nlohmann::json& data) {
  std::lock_guard lock(mu_);
  events_.push_back({name, data});
}
int RecordingShell::minimiseCount() const {
  std::lock_guard lock(mu_);
  return minimised_;
}
int RecordingShell::quitCount() const {
  std::lock_guard lock(mu_);
  return quits_;
}
std::string RecordingShell::clipboard() const {
  std::lock_guard lock(mu_);
  return clipboard_;
}
std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}
void RecordingShell::setSaveAnswer(Result<std::string> answer) {
  std::lock_guard lock(mu_);
  saveAnswer_ = std::move(answer);
}

void RecordingShell::requestAttention(bool on) {
  std::lock_guard lock(mu_);
  // On and off requests are both kept, so a test can check their sequence and not just the last
  // state.
  attention_.push_back(on);
}
void RecordingShell::showNotification(const std::string& title, const std::string& body) {
  std::lock_guard lock(mu_);
  notifications_.emplace_back(title, body);
}
std::vector<bool> RecordingShell::attention() const {
  std::lock_guard lock(mu_);
  return attention_;
}
std::vector<std::pair<std::string, std::string>> RecordingShell::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

}  // namespace vlm::platform
