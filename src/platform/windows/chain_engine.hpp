// Windows' own judgement of a server's certificate chain, as tls_roots.hpp applies it.
#pragma once

#include <string>
#include <vector>

namespace vlm::platform::win {

// Whether the chain engine builds, from the leaf `chain[0]` and the certificates the server
// sent besides (DER), a chain to a root Windows trusts (fetching what is missing, within 15 s)
// that passes the SSL policy for `name` (empty: no name check).
bool systemAcceptsChain(const std::vector<std::string>& chain, const std::string& name);

}  // namespace vlm::platform::win
