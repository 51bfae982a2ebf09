/*
 * Holds networks as inclusive numeric ranges, one list per address family. add() appends a range,
 * finish() sorts and joins them, and contains() bisects, which gives right answers only on sorted,
 * disjoint ranges, so finish() must come between the last add and the first lookup.
 */
#include "net/ip_set.hpp"

#include <algorithm>
#include <charconv>

namespace vlm::core {

bool IpSet::add(std::string_view cidr) {
  std::string_view addr = cidr;
  std::optional<int> prefix;
  if (size_t slash = cidr.find('/'); slash != std::string_view::npos) {
    addr = cidr.substr(0, slash);
    std::string_view p = cidr.substr(slash + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return false;
    prefix = n;
  }
  auto ip = IpAddr::parse(addr);
  if (!ip) return false;
  const int bits = ip->v6 ? 128 : 32;
  const int len = prefix.value_or(bits);
  if (len < 0 || len > bits) return false;
  if (!ip->v6) {
    uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
    uint32_t lo = ip->v4Value() & mask;
    v4_.emplace_back(lo, lo | ~mask);
  } else {
    unsigned __int128 all = ~static_cast<unsigned __int128>(0);
    unsigned __int128 mask = len == 0 ? 0 : all << (128 - len);
    unsigned __int128 lo = ip->v6Value() & mask;
    v6_.emplace_back(lo, lo | ~mask);
  }
  return true;
}

namespace {

template <typename T>
void mergeRanges(std::vector<std::pair<T, T>>& r) {
  std::sort(r.begin(), r.end());
  std::vector<std::pair<T, T>> out;
  for (const auto& x : r) {
    // Adjacent ranges merge too; hi + 1 cannot overflow unless hi is the top, which covers all.
    if (!out.empty() && (out.back().second == static_cast<T>(~T{0}) || x.first <= out.back().second + 1)) {
      // The later range may lie wholly inside the earlier one, so the larger end is kept.
      out.back().second = std::max(out.back().second, x.second);
    } else {
      out.push_back(x);
    }
  }
  r = std::move(out);
}

template <typename T>
bool inRanges(const std::vector<std::pair<T, T>>& r, T v) {
  // Finds the first range starting after v; the one before it is the only one that can hold v.
  auto it = std::upper_bound(r.begin(), r.end(), v, [](T value, const std::pair<T, T>& p) { return value < p.first; });
  if (it == r.begin()) return false;
  --it;
  return v <= it->second;
}

}  // namespace

void IpSet::finish() {
  mergeRanges(v4_);
  mergeRanges(v6_);
}

bool IpSet::contains(const IpAddr& ip) const {
  // Families are not mixed: a v4-mapped v6 address is looked up among the v6 ranges unless the
  // caller unmaps it first.
  return ip.v6 ? inRanges(v6_, ip.v6Value()) : inRanges(v4_, ip.v4Value());
}

}  // namespace vlm::core
