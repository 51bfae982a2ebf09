#include "legacy/china_list.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "legacy/json_texts.hpp"
#include "util/text.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Byte order of a text, with its first 16 bytes packed into two big-endian words: lists are
// tens of thousands of short texts, and most pairs differ within those bytes.
struct SortKey {
  uint64_t hi = 0, lo = 0;
  uint32_t index = 0;  // into the collected list

  static SortKey of(std::string_view s, uint32_t index) {
    unsigned char buf[16] = {};
    std::memcpy(buf, s.data(), std::min<size_t>(s.size(), 16));
    uint64_t hi, lo;
    std::memcpy(&hi, buf, 8);
    std::memcpy(&lo, buf + 8, 8);
    return SortKey{__builtin_bswap64(hi), __builtin_bswap64(lo), index};
  }
};

// One sort in byte order: a radix sort on the first eight bytes, then the runs that share
// them (networks within one /16 or so) by the rest.
void sortKeys(std::vector<SortKey>& keys, const std::vector<std::string>& list) {
  std::vector<SortKey> tmp(keys.size());
  std::vector<uint32_t> count(65536);
  for (int shift = 0; shift < 64; shift += 16) {
    std::fill(count.begin(), count.end(), 0);
    for (const auto& k : keys) ++count[(k.hi >> shift) & 0xffff];
    if (std::find(count.begin(), count.end(), uint32_t(keys.size())) != count.end()) continue;  // one digit: no move
    uint32_t sum = 0;
    for (auto& c : count) {
      uint32_t n = c;
      c = sum;
      sum += n;
    }
    for (const auto& k : keys) tmp[count[(k.hi >> shift) & 0xffff]++] = k;
    keys.swap(tmp);
  }
  auto rest = [&](const SortKey& a, const SortKey& b) {
    if (a.lo != b.lo) return a.lo < b.lo;
    return list[a.index] < list[b.index];
  };
  for (size_t i = 0; i < keys.size();) {
    size_t j = i + 1;
    while (j < keys.size() && keys[j].hi == keys[i].hi) ++j;
    if (j - i > 1) std::sort(keys.begin() + long(i), keys.begin() + long(j), rest);
    i = j;
  }
}

// A single IPv4 address becomes its /32 network; a network stays as written; IPv6 addresses
// and anything else give nothing.
void addAddressOrNetwork(std::string_view word, std::vector<std::string>& out) {
  if (word.find('/') != std::string_view::npos) {
    if (net::parseCidr(word)) out.emplace_back(word);
    return;
  }
  if (auto ip = net::parseIp(word)) {
    if (ip->isV4Like()) out.push_back(net::ipText(*ip) + "/32");
  }
}

void collectTextCIDRs(std::string_view content, std::vector<std::string>& out) {
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string_view::npos ? content.size() : nl;
    // An over-long line ends the reading; what came before it is kept.
    if (end - pos >= kMaxLine) return;
    std::string_view line = content.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = text::trimSpace(line);
    if (line.empty() || line[0] == '#' || line.substr(0, 2) == "//") continue;
    size_t width = 0;
    size_t space = text::findSpace(line, 0, &width);
    std::string_view word = line.substr(0, space);

    if (net::parseCidr(word)) {
      out.emplace_back(word);
      continue;
    }
    if (auto ip = net::parseIp(word)) {
      if (ip->isV4Like()) out.push_back(net::ipText(*ip) + "/32");
      continue;
    }
    size_t dash = word.find('-');
    if (dash == std::string_view::npos || word.find('-', dash + 1) != std::string_view::npos) continue;
    auto first = net::parseIp(text::trimSpace(word.substr(0, dash)));
    auto last = net::parseIp(text::trimSpace(word.substr(dash + 1)));
    if (!first || !last) continue;
    auto blocks = ipRangeToCIDRs(*first, *last);
    out.insert(out.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
  }
}

}  // namespace

std::vector<std::string> ipRangeToCIDRs(const net::IpAddr& firstIp, const net::IpAddr& lastIp) {
  std::vector<std::string> out;
  if (!firstIp.isV4Like() || !lastIp.isV4Like()) return out;
  uint64_t start = firstIp.v4Value();
  uint64_t last = lastIp.v4Value();
  if (last < start) return out;
  for (;;) {
    uint64_t size = start == 0 ? (uint64_t(1) << 32) : (start & (~start + 1));
    uint64_t remaining = last - start + 1;
    while (size > remaining) size >>= 1;
    int prefix = 32 - std::countr_zero(size);
    out.push_back(net::ipText(net::IpAddr::fromV4(uint32_t(start))) + "/" + std::to_string(prefix));
    if (size == remaining) break;
    start += size;
  }
  return out;
}

Result<std::vector<std::string>> parseDropChinaText(std::string_view content) {
  std::vector<std::string> list;
  list.reserve(content.size() / 16);
  std::string_view trimmed = text::trimSpace(content);
  if (!trimmed.empty() && (trimmed[0] == '{' || trimmed[0] == '[')) {
    auto ok = forEachJsonText(content, [&](std::string_view value) {
      std::string_view t = text::trimSpace(value);
      if (!t.empty()) addAddressOrNetwork(t, list);
    });
    if (!ok) return fail("drop_china.json: " + ok.error().text);
  } else {
    collectTextCIDRs(content, list);
  }
  // Duplicates go through a hash set first, so the one sort sees each network once. The set
  // is open addressing over indices into `list` (with the hash kept to skip most compares):
  // one allocation for the whole list.
  size_t capacity = 16;
  while (capacity < list.size() * 2) capacity <<= 1;
  struct Slot {
    uint32_t index = UINT32_MAX;
    uint32_t tag = 0;
  };
  std::vector<Slot> slots(capacity);
  std::vector<SortKey> unique;
  unique.reserve(list.size());
  std::hash<std::string_view> hash;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string_view item = list[i];
    size_t h = hash(item);
    uint32_t tag = uint32_t(h >> 32);
    size_t at = h & (capacity - 1);
    bool duplicate = false;
    while (slots[at].index != UINT32_MAX) {
      if (slots[at].tag == tag && list[slots[at].index] == item) {
        duplicate = true;
        break;
      }
      at = (at + 1) & (capacity - 1);
    }
    if (duplicate) continue;
    slots[at] = Slot{uint32_t(i), tag};
    unique.push_back(SortKey::of(item, uint32_t(i)));
  }
  sortKeys(unique, list);
  std::vector<std::string> out;
  out.reserve(unique.size());
  for (const auto& k : unique) out.push_back(std::move(list[k.index]));
  return out;
}

Result<std::vector<std::string>> parseDropChinaCIDRs(const std::string& path) {
  auto content = files::readAll(path);
  if (!content) return std::unexpected(content.error());
  return parseDropChinaText(*content);
}

std::vector<std::string> dropChinaCandidates(const Paths& paths, const std::string& cwd) {
  const std::string& base = paths.baseDir;
  return {
      files::join({base, "drop_china.json"}),
      files::join({base, "data", "drop_china.json"}),
      files::join({base, "..", "drop_china.json"}),
      files::join({base, "..", "..", "drop_china.json"}),
      files::join({cwd, "drop_china.json"}),
  };
}

Result<std::vector<std::string>> loadDropChinaCIDRs(const Paths& paths, const std::string& cwd) {
  std::optional<Error> lastFailure;
  for (const auto& candidate : dropChinaCandidates(paths, cwd)) {
    auto list = parseDropChinaCIDRs(candidate);
    if (!list) {
      lastFailure = list.error();
      continue;
    }
    if (!list->empty()) return list;
  }
  if (lastFailure) return std::unexpected(*lastFailure);
  return fail("drop_china.json not found");
}

}  // namespace vlm
