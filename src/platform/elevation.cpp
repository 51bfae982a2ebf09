// The recording elevator: the same on every system.
#include "platform/elevation.hpp"

#include "util/files.hpp"

namespace vlm::platform {
namespace {

// Does no privileged work: each method passes appendOnce one line for `file_` and returns its
// result. Mode 0600 limits access to the file's owner.
class RecordingElevator final : public Elevator {
 public:
  explicit RecordingElevator(std::string file) : file_(std::move(file)) {}
  Result<> runInstaller(const std::string& path) override { return files::appendOnce(file_, path + "\n", 0600); }
  Result<> grantNetAdmin(const std::string& program) override {
    return files::appendOnce(file_, "setcap cap_net_admin+ep " + program + "\n", 0600);
  }
  // The first path is ignored; only the staged one is recorded, behind a word that sets the line
  // apart from runInstaller's bare path.
  Result<> installCore(const std::string&, const std::string& staged) override {
    return files::appendOnce(file_, "install-core " + staged + "\n", 0600);
  }

 private:
  std::string file_;
};

}  // namespace

std::unique_ptr<Elevator> recordingElevator(std::string file) { return std::make_unique<RecordingElevator>(std::move(file)); }

}  // namespace vlm::platform
