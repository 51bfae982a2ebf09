#include "shell/bindings.hpp"

namespace vlm {
namespace {

ConnectPayload payloadFrom(const json& v) {
  ConnectPayload p;
  if (!v.is_object()) return p;
  auto text = [&](const char* key, std::string& out) {
    if (auto it = v.find(key); it != v.end() && it->is_string()) out = it->get<std::string>();
  };
  text("node_id", p.NodeID);
  text("mode", p.Mode);
  text("proxy_domains", p.Proxy);
  text("direct_domains", p.Direct);
  if (auto it = v.find("proxy_all_apps"); it != v.end() && it->is_boolean()) p.ProxyAllApps = it->get<bool>();
  return p;
}

}  // namespace

void registerBindings(bridge::Registry& r, App& app) {
  LegacyApp& legacy = app.legacy();

  r.bind("App", "Trace", [&app](const std::string& event, const std::string& detail) { app.Trace(event, detail); });
  r.bind("App", "Copy", [&app](const std::string& text) { return app.Copy(text); });
  r.bind("App", "SetPageLayout", [&app](const std::string& page) { app.SetPageLayout(page); });
  r.bind("App", "Disconnect", [&app]() { return app.Disconnect(); });
  r.bind("App", "Status", [&app]() { return app.Status(); });

  r.bind("LegacyApp", "AppVersion", [&legacy]() { return legacy.AppVersion(); });
  r.bind("LegacyApp", "LoadState", [&legacy]() { return legacy.LoadState(); });
  r.bind("LegacyApp", "ExitApp", [&legacy]() { legacy.ExitApp(); });
  r.bind("LegacyApp", "Disconnect", [&legacy]() { return legacy.Disconnect(); });
  r.bind("LegacyApp", "ConnectSelected",
         [&legacy](const json& payload) { return legacy.ConnectSelected(payloadFrom(payload)); });
  r.bind("LegacyApp", "ConnectEntryNode", [&legacy](const std::string& entryID, const std::string& nodeID) {
    return legacy.ConnectEntryNode(entryID, nodeID);
  });
}

}  // namespace vlm
