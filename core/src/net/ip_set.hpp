// A set of IP networks built once from CIDR texts and asked "does it hold this address?" per
// connection. Ranges are merged and searched by bisection, so a list of tens of thousands of
// networks costs a few comparisons per lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/address.hpp"

namespace vlm::core {

class IpSet {
 public:
  // "a.b.c.d/n", "v6/n", or a bare address (a single host). False when the text is not one.
  bool add(std::string_view cidr);
  void finish();  // sort and merge; call once after the last add
  bool contains(const IpAddr& ip) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<unsigned __int128, unsigned __int128>> v6_;
};

}  // namespace vlm::core
