/*
 * Reads the shared servers and the user's lines, and fills the gaps the page would otherwise meet.
 * The overview adds default prices and a latency to servers that lack them, measuring through the
 * probe its caller passes in. The operations on one line build their path with linePath and send
 * it through app.webJSON. They read their further members from any answer that arrived, even one
 * whose success is false.
 */
#include "legacy/web_shared.hpp"

#include <fmt/format.h>

#include "legacy/netspeed.hpp"
#include "legacy/web_client.hpp"
#include "legacy/web_pattern.hpp"
#include "net/url.hpp"

namespace vlm {
namespace {

std::string linePath(int64_t lineID, std::string_view tail) { return fmt::format("/api/shared-servers/lines/{}/{}", lineID, tail); }

}  // namespace

int64_t sharedServerLatency(const std::string& host) { return tcpConnectLatencyMs(host, "8881", std::chrono::seconds(4)); }

WebSharedData WebSharedOverview(LegacyApp& app, const std::string& root, const SharedLatencyProbe& probe) {
  auto answer = app.webJSON(root, "GET", "/api/shared-servers", std::nullopt);
  auto r = web::envelope<WebSharedData>(answer);
  if (!r.success) return r;
  const json& o = answer->object;
  // The contains test is required: on a const json, operator[] with a missing key is undefined
  // behaviour. A missing price becomes null.
  const json ipPrice = o.contains("ip_price_per_hour") ? o["ip_price_per_hour"] : json(nullptr);
  const json trafficPrice = o.contains("traffic_price_per_gb") ? o["traffic_price_per_gb"] : json(nullptr);
  // Each server is a copy that may be altered and moved on. A key already present is kept, even
  // when its value is null.
  for (json server : web::objects(o, "servers")) {
    if (!server.contains("default_ip_price_per_hour")) server["default_ip_price_per_hour"] = ipPrice;
    if (!server.contains("default_traffic_price_per_gb")) server["default_traffic_price_per_gb"] = trafficPrice;
    if (!server.contains("latency_ms")) {
      std::string host = firstMapText(server, {"probe_host", "public_ip", "server_ip", "ip", "host"});
      // The first usable host among the keys above is probed, and -1 marks a server that has none.
      // Probes run one after another, so their waiting times add up.
      server["latency_ms"] = host.empty() ? int64_t{-1} : probe(host);
    }
    r.servers.push_back(std::move(server));
  }
  for (json line : web::objects(o, "my_lines")) {
    // Lines are not measured: null says that no value is known, unlike the -1 of a server without
    // a host.
    if (!line.contains("latency_ms")) line["latency_ms"] = nullptr;
    r.my_lines.push_back(std::move(line));
  }
  r.my_mtproto_lines = web::objects(o, "my_mtproto_lines");
  // On success the site's message is dropped, so the page sees text only for failures.
  r.message.clear();
  return r;
}

WebReplaceOptions WebGetReplaceOptions(LegacyApp& app, const std::string& root, int64_t lineID) {
  auto answer = app.webJSON(root, "GET", linePath(lineID, "replace-options"), std::nullopt);
  auto r = web::envelope<WebReplaceOptions>(answer);
  // Tests for an answer, not for success: a refusal may still carry the reason, which the page can
  // then show.
  if (!answer) return r;
  const json& o = answer->object;
  r.can_replace = web::flag(o, "can_replace");
  r.reason = web::textOf(o, "reason");
  for (const json& s : web::objects(o, "servers")) {
    r.servers.push_back({web::integer(s, "id"), web::textOf(s, "name"), web::textOf(s, "region")});
  }
  return r;
}

WebResult WebLineSubURL(LegacyApp& app, const std::string& root, int64_t lineID, const std::string& format) {
  // The format is one path segment of the line's own path: encoded, so that no "/", "?" or "#"
  // in it reaches another site path with the session, and never a dot segment ("." or "..").
  if (format == "." || format == "..") return WebResult{false, "订阅格式无效"};
  // An empty format asks for "v2rayn". A "/" within the format is encoded and so stays inside this
  // one segment.
  auto answer = app.webJSON(root, "GET", linePath(lineID, "sub-url/" + net::encodePathSegment(format.empty() ? "v2rayn" : format)),
                            std::nullopt);
  auto r = web::envelope<WebResult>(answer);
  // The address is read from any answer, and is left empty when "url" is missing or not text.
  if (answer) r.content = web::textOf(answer->object, "url");
  return r;
}

WebSniOptions WebGetSniOptions(LegacyApp& app, const std::string& root, int64_t lineID) {
  auto answer = app.webJSON(root, "GET", linePath(lineID, "sni-options"), std::nullopt);
  auto r = web::envelope<WebSniOptions>(answer);
  // As in WebGetReplaceOptions, only a transport error stops here; otherwise the options are read
  // whatever success says.
  if (!answer) return r;
  const json& o = answer->object;
  r.changeable = web::flag(o, "changeable");
  for (const json& s : web::objects(o, "options")) {
    r.options.push_back({web::textOf(s, "sni"), web::integer(s, "port"), web::flag(s, "current")});
  }
  return r;
}

WebHysteria2Backup WebGetHysteria2Backup(LegacyApp& app, const std::string& root, int64_t lineID) {
  auto answer = app.webJSON(root, "GET", linePath(lineID, "hysteria2-backup"), std::nullopt);
  auto r = web::envelope<WebHysteria2Backup>(answer);
  if (!answer) return r;
  r.available = web::flag(answer->object, "available");
  r.link = web::textOf(answer->object, "link");
  return r;
}

// A fixed refusal with no message, given without any request.
WebResult retiredLineOperation() { return WebResult{false, ""}; }

}  // namespace vlm
