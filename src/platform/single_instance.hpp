// One running copy per user and data folder. The first start holds a lock file and answers
// activation requests on a socket beside it; a later start asks the first one to come forward
// and hands back its answer. Works without a desktop bus, for the window and serve mode alike.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "util/error.hpp"

namespace vlm::platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // Starts answering later starts; `onActivate` runs on a background thread and returns the
  // one line sent back (e.g. the serve address). Call once.
  virtual void listen(std::function<std::string()> onActivate) = 0;
};

struct SecondStart {
  std::string reply;  // what the first copy answered; empty when it did not answer in time
};

// `dir` is created (0700) when missing; the lock is "<dir>/<id>.lock".
Result<std::variant<std::unique_ptr<InstanceLock>, SecondStart>> acquireInstance(const std::string& dir,
                                                                                 const std::string& id);

}  // namespace vlm::platform
