// Administrator rights for one named task at a time, never for the client itself.
// runInstaller starts a downloaded installer, which runs on its own (its own session, not
// bound to the client's life): the client may be replaced while it works. grantNetAdmin gives
// the core what it needs to make its TUN interface (Linux: the network-administration
// capability on its file, after the user authenticates within a limit; Windows: the client
// must run elevated). Errors say why, in the user's words.
#pragma once

#include <memory>
#include <string>

#include "util/error.hpp"
#include "util/files.hpp"

namespace vlm::platform {

class Elevator {
 public:
  virtual ~Elevator() = default;
  virtual Result<> runInstaller(const std::string& path) = 0;
  virtual Result<> grantNetAdmin(const std::string& program) = 0;
  // Runs `program --install-core STAGED` with administrator rights and waits for it (within
  // minutes, for the user to answer the prompt): the client's own program, which puts a
  // verified core in place where the user may not write (a per-machine install). An elevator
  // that cannot do this says so.
  virtual Result<> installCore(const std::string& program, const std::string& staged) {
    (void)program;
    (void)staged;
    return fail("无法以管理员身份修复核心组件");
  }
};

// Opens a downloaded installer for reading so that, while the handle lives, nobody may write,
// rename or delete it: what is checked through it is what starts (Windows: shared for reading
// only). Linux has no such sharing rules: there it is an ordinary read.
Result<files::File> openInstallerHeld(const std::string& path);

// This platform's: on Linux through pkexec (the Debian package installed by `apt-get install`,
// the capability set by `setcap cap_net_admin+ep PROGRAM`); on Windows the shell's "runas".
Elevator& systemElevator();

// What installers this system's elevator runs: a Debian package, or a Windows setup program.
enum class InstallerKind { DebianPackage, WindowsSetup };
InstallerKind systemInstallerKind();

// Runs nothing: appends each installer path, "setcap cap_net_admin+ep PROGRAM" or
// "install-core STAGED", as one line to `file` (created 0600). For tests and demos that drive the flows without changing anything.
std::unique_ptr<Elevator> recordingElevator(std::string file);

}  // namespace vlm::platform
