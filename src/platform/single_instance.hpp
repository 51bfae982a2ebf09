// One running copy per user and data folder. The first start holds the lock and answers later
// starts on a channel only the same user can reach; a later start asks the first one to come
// forward, or to quit (the installer's way to end a running client cleanly), and hands back its
// answer. Works without a desktop bus, for the window and serve mode alike.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace vlm::platform {

// What a later start asks of the first copy.
enum class InstanceRequest { activate, quit };

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // Starts answering later starts; `answer` runs on a background thread and returns the one
  // line sent back (e.g. the serve address). Call once.
  virtual void listen(std::function<std::string(InstanceRequest)> answer) = 0;
};

// What the first copy answers a quit request with when it agrees to end.
inline constexpr char kQuitting[] = "quitting";

struct SecondStart {
  std::string reply;    // what the first copy answered; empty when it did not answer in time
  bool ended = false;   // quit: the first copy has ended
  bool forced = false;  // quit: it did not end by itself and was ended (Windows only)
};

// `dir` is created (0700) when missing. Becoming the first copy returns the lock; otherwise
// `request` is put to the first copy (for quit, its end is awaited). Errors name what stood in
// the way, e.g. a channel held by a program of another user.
Result<std::variant<std::unique_ptr<InstanceLock>, SecondStart>> acquireInstance(
    const std::string& dir, const std::string& id, InstanceRequest request = InstanceRequest::activate);

// The request as it travels, and back.
std::string requestLine(InstanceRequest request);
InstanceRequest parseRequestLine(std::string_view line);

}  // namespace vlm::platform
