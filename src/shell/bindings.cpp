/*
 * Connects the names the page calls to C++ code by storing one lambda per object and method name
 * in the registry. A call arrives as JSON, is looked up by that name pair, and its arguments reach
 * the lambda, which forwards them to App, LegacyApp or a free function. The object name is only
 * part of the lookup key: several LegacyApp names run functions that take the App. The registry
 * refuses an unknown name at once, even while start-up is still going on, so registration has to
 * come before the page's first call.
 */
#include "shell/bindings.hpp"

#include "platform/secret_store.hpp"
#include "util/files.hpp"

#include "legacy/attention.hpp"
#include "legacy/entries.hpp"
#include "legacy/web_billing.hpp"
#include "legacy/web_shared.hpp"
#include "app/notices.hpp"
#include "legacy/integrity.hpp"
#include "legacy/update.hpp"
#include "app/connectivity.hpp"
#include "app/local_report.hpp"
#include "legacy/netspeed.hpp"
#include "legacy/rules.hpp"

namespace vlm {
namespace {

// Reads the page's connect request leniently and never fails: a missing key or a value of the
// wrong kind leaves that field at its ConnectPayload default. For example {"node_id": "n1",
// "mode": 5} sets NodeID alone, and a payload that is not an object yields the defaults
// throughout.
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
  // Only a JSON boolean counts; 1 or "true" leaves the default in place.
  if (auto it = v.find("proxy_all_apps"); it != v.end() && it->is_boolean()) p.ProxyAllApps = it->get<bool>();
  return p;
}

}  // namespace

// The lambdas stored in the registry refer to app and do not own it, so app must outlive every
// call the registry can still make.
void registerBindings(bridge::Registry& r, App& app) {
  // A local reference, yet capturing it by reference is valid after this function returns: the
  // capture binds to the LegacyApp object itself, not to the local name.
  LegacyApp& legacy = app.legacy();
  // The page keeps the remembered password only in this protected form.
  auto secrets = std::make_shared<platform::SecretStore>(files::join({legacy.paths().dataDir, "secret.key"}));
  // The shared pointer is captured by value, so the store lives as long as either of these two
  // handlers, and both work with the same key file. A capture by reference would dangle once
  // registration ends.
  r.bind("LegacyApp", "ProtectSecret", [secrets](const std::string& plain) { return secrets->protect(plain); });
  r.bind("LegacyApp", "UnprotectSecret", [secrets](const std::string& sealed) { return secrets->unprotect(sealed); });
  // No environment check or repair applies on this platform; the page shows nothing for an
  // empty result.
  r.bind("LegacyApp", "CheckEnvironment", []() { return CheckEnvironment(); });
  r.bind("LegacyApp", "DeepRepairNetwork", []() { return DeepRepairNetwork(); });
  r.bind("LegacyApp", "RepairNetwork", []() { return RepairNetwork(); });
  // Connectivity diagnosis and the line probe.
  r.bind("LegacyApp", "GetStatus", [&app]() { return GetStatus(app); });
  // Bound under LegacyApp because the page calls it there, though the function works on the App;
  // the same holds for GetStatus and ProbeCurrentLine.
  r.bind("LegacyApp", "CheckConnectivity", [&app]() { return CheckConnectivity(app); });
  r.bind("LegacyApp", "ProbeCurrentLine", [&app]() { return ProbeCurrentLine(app); });
  r.bind("LegacyApp", "SetSideExpanded", [&legacy](bool expanded) { SetSideExpanded(legacy, expanded); });

  r.bind("App", "Trace", [&app](const std::string& event, const std::string& detail) { app.Trace(event, detail); });
  r.bind("App", "Copy", [&app](const std::string& text) { return app.Copy(text); });
  r.bind("App", "SetPageLayout", [&app](const std::string& page) { app.SetPageLayout(page); });
  // LegacyApp has a Disconnect of its own further down. The two stay apart because the registry's
  // key joins object and method, as in "App.Disconnect" and "LegacyApp.Disconnect".
  r.bind("App", "Disconnect", [&app]() { return app.Disconnect(); });
  r.bind("App", "Status", [&app]() { return app.Status(); });
  r.bind("App", "GrantCoreNetAdmin", [&app]() { return app.GrantCoreNetAdmin(); });
  // The page sends its arguments as an array without names, so their order here is part of the
  // contract with the page. All three are strings: swapping two still compiles but sends the token
  // where the protocol belongs.
  r.bind("App", "Connect", [&app](const std::string& token, const std::string& protocol, const std::string& nodeID) {
    return app.Connect(token, protocol, nodeID);
  });
  // The ids of the nodes arrive as one string and are handed on unparsed.
  r.bind("App", "TestNodes", [&app](const std::string& token, const std::string& protocol, const std::string& ids) {
    auto list = app.TestNodes(token, protocol, ids);
    // Both returns spell out Result<json> because a lambda without a declared return type must
    // deduce the same type from each; a bare unexpected and a bare json would not compile
    // together.
    if (!list) return Result<json>(std::unexpected(list.error()));
    // Starts as an array, so a test with no items answers [] where a default json value would
    // answer null.
    json out = json::array();
    for (const auto& item : *list) out.push_back(toJsonValue(item));
    return Result<json>(out);
  });
  r.bind("App", "ProbeGoogle", [&app]() { return app.ProbeGoogle(); });
  r.bind("App", "UploadDiagnostics", [&app](const std::string& token, bool save) { return app.UploadDiagnostics(token, save); });
  r.bind("App", "SaveDiagnostics", [&app]() { return app.SaveDiagnostics(); });
  r.bind("App", "ExportDiagnostics", [&app]() { return app.ExportDiagnostics(); });
  // The order is path, method, body, token. Four strings give the compiler nothing to tell them
  // apart by, so a change has to be made here, in App and in the page together.
  r.bind("App", "Request", [&app](const std::string& path, const std::string& method, const std::string& body,
                                  const std::string& token) { return app.Request(path, method, body, token); });
  r.bind("App", "GetAPIRoot", [&app]() { return app.GetAPIRoot(); });
  r.bind("App", "SetAPIRoot", [&app](const std::string& root) { return app.SetAPIRoot(root); });
  r.bind("App", "Login", [&app](const std::string& account, const std::string& password) {
    return app.Login(account, password);
  });

  r.bind("LegacyApp", "AppVersion", [&legacy]() { return legacy.AppVersion(); });
  r.bind("LegacyApp", "CheckUpdate", [&legacy]() { return CheckUpdate(legacy); });
  r.bind("LegacyApp", "DownloadUpdate", [&legacy](const std::string& url) { return DownloadUpdate(legacy, url); });
  r.bind("LegacyApp", "RunInstaller", [&legacy](const std::string& path) { return RunInstaller(legacy, path); });
  r.bind("LegacyApp", "LoadState", [&legacy]() { return legacy.LoadState(); });
  r.bind("LegacyApp", "ExitApp", [&legacy]() { legacy.ExitApp(); });
  r.bind("LegacyApp", "Disconnect", [&legacy]() { return legacy.Disconnect(); });
  // Takes the raw JSON object instead of separate arguments, and payloadFrom turns it into the
  // typed request. A misspelt key is therefore not reported; the field simply keeps its default.
  r.bind("LegacyApp", "ConnectSelected",
         [&legacy](const json& payload) { return legacy.ConnectSelected(payloadFrom(payload)); });
  r.bind("LegacyApp", "WebHealthCheck", [&legacy](const std::string& root) { return legacy.WebHealthCheck(root); });
  r.bind("LegacyApp", "WebClientConfig", [&legacy]() { return legacy.WebClientConfig(); });
  r.bind("LegacyApp", "FetchRemoteDomainList", [&legacy]() { return legacy.FetchRemoteDomainList(); });
  r.bind("LegacyApp", "WebLogin", [&legacy](const std::string& root, const std::string& account, const std::string& password) {
    return legacy.WebLogin(root, account, password);
  });
  r.bind("LegacyApp", "WebAntibotConfig", [&legacy](const std::string& root) { return legacy.WebAntibotConfig(root); });
  r.bind("LegacyApp", "WebSmartChallenge", [&legacy](const std::string& root) { return legacy.WebSmartChallenge(root); });
  r.bind("LegacyApp", "WebCaptchaImage", [&legacy](const std::string& root) { return legacy.WebCaptchaImage(root); });
  r.bind("LegacyApp", "WebRegister",
         [&legacy](const std::string& root, const std::string& account, const std::string& password,
                   const std::string& confirmation, const std::string& challengeID, int64_t answerIndex,
                   const std::string& imageCode, const std::string& invitationCode) {
           // Passes the eight values on in the order they were received. Only answerIndex is a
           // number; a swap among the seven strings around it, such as password and confirmation,
           // would go unnoticed by the compiler.
           return legacy.WebRegister(root, account, password, confirmation, challengeID, answerIndex, imageCode,
                                     invitationCode);
         });
  r.bind("LegacyApp", "WebChangePassword", [&legacy](const std::string& root, const std::string& current,
                                                     const std::string& next) {
    return legacy.WebChangePassword(root, current, next);
  });
  r.bind("LegacyApp", "WebOpenSite", [&legacy](const std::string& root, const std::string& path) {
    return legacy.WebOpenSite(root, path);
  });
  // Like most account-site calls here, this one gets the site's root from the page with each call
  // instead of using one remembered by the binding.
  r.bind("LegacyApp", "WebBalance", [&legacy](const std::string& root) { return legacy.WebBalance(root); });

  // Billing, notifications, support and notices of the account site.
  r.bind("LegacyApp", "WebBillingRecords", [&legacy](const std::string& root, int64_t page, int64_t perPage,
                                                     const std::string& source) {
    return WebBillingRecords(legacy, root, page, perPage, source);
  });
  r.bind("LegacyApp", "WebRechargeHistory", [&legacy](const std::string& root, int64_t page, int64_t perPage) {
    return WebRechargeHistory(legacy, root, page, perPage);
  });
  r.bind("LegacyApp", "WebUserMessages", [&legacy](const std::string& root, int64_t since) { return WebUserMessages(legacy, root, since); });
  r.bind("LegacyApp", "WebMarkMessageRead", [&legacy](const std::string& root, int64_t id) { return WebMarkMessageRead(legacy, root, id); });
  r.bind("LegacyApp", "WebMarkMessagesRead", [&legacy](const std::string& root) { return WebMarkMessagesRead(legacy, root); });
  r.bind("LegacyApp", "WebSupportFaqs", [&legacy](const std::string& root) { return WebSupportFaqs(legacy, root); });
  r.bind("LegacyApp", "WebSupportChat", [&legacy](const std::string& root) { return WebSupportChat(legacy, root); });
  r.bind("LegacyApp", "WebSendSupportMessage", [&legacy](const std::string& root, const std::string& text) {
    return WebSendSupportMessage(legacy, root, text);
  });
  // Needs the App, while WebNotice below needs only the settings and takes a full URL in place of
  // a root.
  r.bind("LegacyApp", "WebBackendNotice", [&app](const std::string& root) { return WebBackendNotice(app, root); });
  r.bind("LegacyApp", "WebNotice", [&legacy](const std::string& url) { return WebNotice(legacy.settings(), url); });

  // Desktop attention; the page also reports whether it is shown (a browser tab counts as
  // minimised while hidden).
  r.bind("LegacyApp", "ShowDesktopNotification", [&legacy](const std::string& title, const std::string& message) {
    ShowDesktopNotification(legacy, title, message);
  });
  r.bind("LegacyApp", "FlashTaskbarForMessage", [&legacy]() { FlashTaskbarForMessage(legacy); });
  r.bind("LegacyApp", "StopTaskbarFlash", [&legacy]() { StopTaskbarFlash(legacy); });
  r.bind("App", "SetPageVisible", [&legacy](bool visible) {
    // The context is fetched and tested on each call, not once at registration, so a context set
    // later is picked up; while there is none, the report is dropped.
    if (platform::ShellContext* ctx = legacy.context()) ctx->setPageVisible(visible);
  });

  // Shared lines: five queries and five retired operations.
  r.bind("LegacyApp", "WebSharedOverview", [&legacy](const std::string& root) { return WebSharedOverview(legacy, root); });
  r.bind("LegacyApp", "WebGetReplaceOptions", [&legacy](const std::string& root, int64_t line) {
    return WebGetReplaceOptions(legacy, root, line);
  });
  r.bind("LegacyApp", "WebLineSubURL", [&legacy](const std::string& root, int64_t line, const std::string& format) {
    return WebLineSubURL(legacy, root, line, format);
  });
  r.bind("LegacyApp", "WebGetSniOptions", [&legacy](const std::string& root, int64_t line) { return WebGetSniOptions(legacy, root, line); });
  r.bind("LegacyApp", "WebGetHysteria2Backup", [&legacy](const std::string& root, int64_t line) {
    return WebGetHysteria2Backup(legacy, root, line);
  });
  // The retired operations stay bound so that a page still calling them gets the answer of
  // retiredLineOperation and not the registry's unknown-call error. Their parameters keep the
  // types of the old calls but have no names, since nothing reads them.
  r.bind("LegacyApp", "WebRequestLine", [](const std::string&, int64_t, bool, const std::string&) { return retiredLineOperation(); });
  r.bind("LegacyApp", "WebReplaceLine", [](const std::string&, int64_t, bool, int64_t) { return retiredLineOperation(); });
  r.bind("LegacyApp", "WebReleaseLine", [](const std::string&, int64_t, bool) { return retiredLineOperation(); });
  r.bind("LegacyApp", "WebReportLineProbe", [](const std::string&, int64_t, const std::string&, const json&) {
    return retiredLineOperation();
  });
  r.bind("LegacyApp", "WebChangeLineSni", [](const std::string&, int64_t, const std::string&) { return retiredLineOperation(); });
  r.bind("LegacyApp", "ConnectEntryNode", [&legacy](const std::string& entryID, const std::string& nodeID) {
    return legacy.ConnectEntryNode(entryID, nodeID);
  });

  // The core's executable: verification and repair.
  r.bind("LegacyApp", "CheckIntegrity", [&legacy]() { return EnsureSingboxIntegrity(legacy); });
  // The repair the user asked for may ask for administrator rights; the check at start never does.
  r.bind("LegacyApp", "EnsureSingboxIntegrity", [&legacy]() { return EnsureSingboxIntegrity(legacy, true); });
  // A separate action from EnsureSingboxIntegrity above, so the page decides when a download is
  // tried.
  r.bind("LegacyApp", "RepairSingboxByDownload", [&legacy]() { return RepairSingboxByDownload(legacy); });
  r.bind("LegacyApp", "WhitelistPaths", [&legacy]() { return WhitelistPaths(legacy); });
  r.bind("LegacyApp", "CollectDiagnosticLog", [&app]() { return CollectDiagnosticLog(app); });
  r.bind("LegacyApp", "ReadLogs", [&legacy]() { return ReadLogs(legacy); });
  // Route logs are reachable under three names backed by three different functions: this one on
  // App and the two below on LegacyApp. They are not aliases, so a change to one leaves the others
  // as they are.
  r.bind("App", "RouteLogs", [&app]() { return app.RouteLogs(); });
  r.bind("LegacyApp", "ReadRouteLogItems", [&legacy]() { return ReadRouteLogItems(legacy); });
  r.bind("LegacyApp", "ReadRouteLogs", [&legacy]() { return ReadRouteLogs(legacy); });

  // Routing lists, pasted entries, transfer rate and node latency.
  r.bind("LegacyApp", "SaveRuleTexts", [&legacy](const std::string& proxy, const std::string& direct) {
    // The proxy list comes first and the direct list second, both as plain text; reversing them
    // would swap the two routes. The rule and entry functions return their own outcome type, and
    // asResult converts it to the Result form the bridge replies with.
    return SaveRuleTexts(legacy, proxy, direct).asResult();
  });
  r.bind("LegacyApp", "SetDomainRoute", [&legacy](const std::string& target, const std::string& route) {
    return SetDomainRoute(legacy, target, route).asResult();
  });
  r.bind("LegacyApp", "SetProxyAllApps", [&legacy](bool enabled) { return SetProxyAllApps(legacy, enabled).asResult(); });
  r.bind("LegacyApp", "SetRoutingMode", [&legacy](const std::string& mode) { return SetRoutingMode(legacy, mode).asResult(); });
  r.bind("LegacyApp", "SaveEntry", [&legacy](const std::string& source) {
    // The time is read when the call runs and passed in, so SaveEntry receives the moment of
    // saving from its caller.
    return SaveEntry(legacy, source, std::chrono::system_clock::now()).asResult();
  });
  r.bind("LegacyApp", "DeleteEntry", [&legacy](const std::string& id) { return DeleteEntry(legacy, id).asResult(); });
  r.bind("LegacyApp", "SelectEntry", [&legacy](const std::string& id) { return SelectEntry(legacy, id).asResult(); });
  // This call and the two after it return their value directly, without the asResult step of the
  // list and entry changes above.
  r.bind("LegacyApp", "ParseSelectedNodes", [&legacy]() { return ParseSelectedNodes(legacy); });
  r.bind("LegacyApp", "GetRealtimeSpeed", [&legacy]() { return GetRealtimeSpeed(legacy); });
  r.bind("LegacyApp", "SpeedTestSelected", [&legacy]() { return SpeedTestSelected(legacy); });
}

}  // namespace vlm
