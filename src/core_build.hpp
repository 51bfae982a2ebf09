// What the build knows of the proxy core it ships beside the program: its SHA-256 and the
// smallest size a good copy can have. Written at build time; only the program links it.
#pragma once

namespace vlm::build {

extern const char kShippedCoreSha256[];
extern const long long kShippedCoreMinSize;

}  // namespace vlm::build
