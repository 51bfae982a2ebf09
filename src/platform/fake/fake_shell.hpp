// A shell context that records what the back end asked of it, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace vlm::platform {

class RecordingShell final : public ShellContext {
 public:
  struct Event {
    std::string name;
    nlohmann::json data;
  };

  void minimise() override;
  bool isMinimised() override;
  std::pair<int, int> size() override;
  void setSize(int width, int height) override;
  void quit() override;
  Result<> setClipboardText(const std::string& text) override;
  Result<std::string> saveFileDialog(const SaveDialogOptions& options) override;
  void emit(const std::string& name, const nlohmann::json& data) override;
  void requestAttention(bool on) override;
  void showNotification(const std::string& title, const std::string& body) override;

  // What happened so far, copied under the lock.
  std::vector<bool> attention() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  int minimiseCount() const;
  int quitCount() const;
  std::string clipboard() const;
  std::vector<Event> events() const;

  // Answers the next save dialogs give.
  void setSaveAnswer(Result<std::string> answer);

 private:
  mutable std::mutex mu_;
  int minimised_ = 0;
  int quits_ = 0;
  int width_ = 0, height_ = 0;
  std::string clipboard_;
  std::vector<Event> events_;
  std::vector<bool> attention_;
  std::vector<std::pair<std::string, std::string>> notifications_;
  Result<std::string> saveAnswer_ = std::string();
};

}  // namespace vlm::platform
