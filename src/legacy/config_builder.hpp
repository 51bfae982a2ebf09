// The proxy core's configuration around one outbound from the service: logging, DNS with a
// domestic and a remote resolver, a local mixed inbound, the direct and block outbounds, and
// the routing (sniffing, DNS capture, the user's proxy and direct targets, and in smart mode
// the China rule sets or address list plus private addresses going direct; the rest proxied).
// Building never fails: a missing rule-set file or address list only drops the rules that
// need it. Reads file metadata and the address list; writes nothing; takes no lock.
#pragma once

#include <string>
#include <string_view>

#include "legacy/legacy_app.hpp"
#include "util/json.hpp"

namespace vlm {

// Appends at most one rule for `target` routed to `outbound`: a domain rule, an "ip_cidr" /32
// rule for an IPv4 target, nothing for an IPv6 target or one that normalises to nothing.
void appendManualRouteRule(json& rules, std::string_view target, std::string_view outbound);

// The absolute path of a rule-set file by the five-place search (data folder's `rule-set`,
// program folder's `rule-set`, the program folder, its parent's `rule-set`, the working
// folder's `rule-set`): the first that exists, is a file and is not empty. Empty: none.
std::string ruleSetPath(const Paths& paths, const std::string& cwd, std::string_view name);

// The whole configuration. `outbound` is placed first among the outbounds unchanged (it must
// carry the tag "proxy"); `mode` "rule_v4" is smart routing, anything else global.
json buildConfigWithOutbound(const Paths& paths, const std::string& cwd, const json& outbound, std::string_view mode,
                             std::string_view proxyText, std::string_view directText);
// The same, searching relative to the process's working folder.
json buildConfigWithOutbound(const LegacyApp& app, const json& outbound, std::string_view mode,
                             std::string_view proxyText, std::string_view directText);

}  // namespace vlm
