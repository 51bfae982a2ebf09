// Starting a downloaded installer with administrator rights. The installer runs on its own
// (its own session, not bound to the client's life): the client may be replaced while it
// works. An error says why it could not be started.
#pragma once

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

}  // namespace vlm::platform
