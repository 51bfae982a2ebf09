// Opens a web page in the user's browser through the desktop's URL opener. The URL is one
// argument of the opener (never passed through a shell) and the browser is started in a
// session of its own, so it outlives the client.
#pragma once

#include <string>

#include "util/error.hpp"

namespace vlm::platform {

// Starts the opener without waiting for the page; an error when no opener can be started.
Result<> openURL(const std::string& url);

}  // namespace vlm::platform
