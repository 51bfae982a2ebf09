// The account screens' side of the sandbox site: both ledgers (41 charge rows, so paging shows
// three pages), the support chat that answers, FAQs, the client notice and a plain-text notice
// on the code site (its raw-file host fails so the main host is tried), shared servers, the
// recharge page, the anti-bot form to show, and notifications pushed by an admin call. All
// state is in memory under its own lock; the provider hands requests over after its own checks.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "util/json.hpp"

namespace vlm::sandbox {

class AccountSite {
 public:
  // Site paths that need the signed-in user; false when the path is not one of them.
  bool site(const std::string& path, const std::string& user, const httplib::Request& req, httplib::Response& res);
  // Paths open to anyone (notices, the recharge page); false when not one of them.
  bool open(const std::string& host, const std::string& path, const httplib::Request& req, httplib::Response& res);
  // Service resources ("notifications/latest", "notifications/read").
  bool service(const std::string& resource, const std::string& user, const json& body, httplib::Response& res);
  // "/__sandbox/notify", "/__sandbox/ledger", "/__sandbox/antibot", "/__sandbox/notice".
  bool admin(const std::string& path, const json& body, httplib::Response& res);
  // The anti-bot configuration answer.
  json antibotConfig();
  void reset();

 private:
  struct Notification {
    json item;
    bool read = false;
  };
  std::mutex mu_;
  std::map<std::string, std::vector<json>> chats_;            // user -> messages
  std::map<std::string, std::vector<Notification>> notes_;    // user -> notifications
  int64_t nextNoteID_ = 3;
  bool mergedHistory_ = true;
  std::string antibot_ = "image";
  std::optional<std::string> notice_ = std::string("沙盒公告：服务运行正常\r\n欢迎使用 Velmora");
  std::vector<Notification>& notesOf(const std::string& user);
};

}  // namespace vlm::sandbox
