// Administrator rights for one named task at a time, never for the client itself.
// runInstaller starts a downloaded installer, which runs on its own (its own session, not
// bound to the client's life): the client may be replaced while it works. grantNetAdmin gives
// one program file the network-administration capability (to make its TUN interface) and
// waits, within a limit, for the user to authenticate. Errors say why, in the user's words.
#pragma once

#include <memory>
#include <string>

#include "util/error.hpp"

namespace vlm::platform {

class Elevator {
 public:
  virtual ~Elevator() = default;
  virtual Result<> runInstaller(const std::string& path) = 0;
  virtual Result<> grantNetAdmin(const std::string& program) = 0;
};

// This platform's: through pkexec, the Debian package is installed by `apt-get install` and
// the capability set by `setcap cap_net_admin+ep PROGRAM`.
Elevator& systemElevator();

// Runs nothing: appends each installer path, or "setcap cap_net_admin+ep PROGRAM", as one line
// to `file` (created 0600). For tests and demos that drive the flows without changing anything.
std::unique_ptr<Elevator> recordingElevator(std::string file);

}  // namespace vlm::platform
