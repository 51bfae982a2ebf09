// The China address list: `drop_china.json`, a read-only data file beside the program, in one
// of two forms (any JSON document whose texts are networks or addresses, or a line list that
// may hold "first-last" ranges), turned into unique CIDR texts sorted by bytes. Entries that are
// neither addresses, networks nor valid ranges are skipped; only an unreadable file or JSON
// that does not parse is an error. Pure apart from reading the files named.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "legacy/paths.hpp"
#include "net/ip.hpp"
#include "util/error.hpp"

namespace vlm {

// The smallest list of CIDR blocks that covers first..last exactly; empty unless both are
// IPv4 (an IPv4-mapped IPv6 form counts) and last is not below first.
std::vector<std::string> ipRangeToCIDRs(const net::IpAddr& first, const net::IpAddr& last);

// The content of one file, in either form. Errors: JSON that does not parse.
Result<std::vector<std::string>> parseDropChinaText(std::string_view content);
// One file. Errors: the read's, or the JSON's.
Result<std::vector<std::string>> parseDropChinaCIDRs(const std::string& path);

// The five places searched, in order: program folder, its `data` folder, its parent, the
// parent's parent, the working folder.
std::vector<std::string> dropChinaCandidates(const Paths& paths, const std::string& cwd);
// The first candidate that parses and holds at least one entry. Errors: the last failure, or
// "drop_china.json not found" when every readable candidate was empty.
Result<std::vector<std::string>> loadDropChinaCIDRs(const Paths& paths, const std::string& cwd);

}  // namespace vlm
