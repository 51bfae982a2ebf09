// Starting a downloaded installer with administrator rights. The installer runs on its own
// (its own session, not bound to the client's life): the client may be replaced while it
// works. An error says why it could not be started.
#pragma once

#include <memory>
#include <string>

#include "util/error.hpp"

namespace vlm::platform {

class Elevator {
 public:
  virtual ~Elevator() = default;
  virtual Result<> runInstaller(const std::string& path) = 0;
};

// This platform's: the Debian package is installed by `apt-get install` through pkexec.
Elevator& systemElevator();

// Runs nothing: appends each installer path as one line to `file` (created 0600). For tests
// and demos that drive the whole install flow without installing anything.
std::unique_ptr<Elevator> recordingElevator(std::string file);

}  // namespace vlm::platform
