// The registrable domain of a host name (public suffix plus one label) by the Public Suffix
// List, ICANN and private sections both. The list is the system's copy (Debian's
// publicsuffix data) when present, else the one built into libpsl; it is loaded once and then
// shared read-only, so calls are safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vlm::net {

// Expects a lower-case name. Empty when there is none: the name is itself a public suffix,
// or it has an empty label.
std::string registrableDomain(std::string_view host);

}  // namespace vlm::net
