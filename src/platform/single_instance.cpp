#include "platform/single_instance.hpp"

namespace vlm::platform {

std::string requestLine(InstanceRequest request) { return request == InstanceRequest::quit ? "quit\n" : "activate\n"; }

// Anything but a quit is taken as the plain request to come forward, as older copies sent it.
InstanceRequest parseRequestLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line == "quit" ? InstanceRequest::quit : InstanceRequest::activate;
}

}  // namespace vlm::platform
