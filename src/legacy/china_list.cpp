#include "legacy/china_list.hpp"

#include <algorithm>
#include <bit>
#include <unordered_set>

#include <fmt/format.h>

#include "legacy/text.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace vlm {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

// A single IPv4 address becomes its /32 network; a network stays as written; IPv6 addresses
// and anything else give nothing.
void addAddressOrNetwork(std::string_view word, std::vector<std::string>& out) {
  if (auto ip = net::parseIp(word)) {
    if (ip->isV4Like()) out.push_back(net::ipText(*ip) + "/32");
    return;
  }
  if (net::parseCidr(word)) out.emplace_back(word);
}

// Walks every text value of a JSON document without building it: member names play no part.
class CidrCollector final : public nlohmann::json_sax<json> {
 public:
  explicit CidrCollector(std::vector<std::string>& out) : out_(out) {}
  bool string(string_t& s) override {
    std::string_view t = text::trimSpace(s);
    if (!t.empty()) addAddressOrNetwork(t, out_);
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error_ = fmt::format("drop_china.json: invalid JSON at byte {}", position);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  std::vector<std::string>& out_;
  std::string error_;
};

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
    out.push_back(fmt::format("{}/{}", net::ipText(net::IpAddr::fromV4(uint32_t(start))), prefix));
    if (size == remaining) break;
    start += size;
  }
  return out;
}

Result<std::vector<std::string>> parseDropChinaText(std::string_view content) {
  std::vector<std::string> list;
  std::string_view trimmed = text::trimSpace(content);
  if (!trimmed.empty() && (trimmed[0] == '{' || trimmed[0] == '[')) {
    CidrCollector collector(list);
    bool ok = false;
    try {
      ok = json::sax_parse(content, &collector);
    } catch (const std::exception& e) {
      // Only reached for input the SAX reader rejects outside parse_error (none known).
      return fail(std::string("drop_china.json: ") + e.what());
    }
    if (!ok) return fail(collector.error().empty() ? "drop_china.json: invalid JSON" : collector.error());
  } else {
    collectTextCIDRs(content, list);
  }
  // Duplicates go through a hash set first, so the one sort sees each network once.
  std::unordered_set<std::string_view> seen;
  seen.reserve(list.size());
  std::vector<std::string_view> unique;
  unique.reserve(list.size());
  for (const auto& s : list) {
    if (seen.insert(s).second) unique.push_back(s);
  }
  std::sort(unique.begin(), unique.end());
  return std::vector<std::string>(unique.begin(), unique.end());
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
