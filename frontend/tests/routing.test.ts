import { describe, expect, it } from "vitest";
import { NET_ADMIN_CONNECT_TEXT } from "../src/lib/session";
import { ipText, modeBadge, modeTooltip, visibleRows } from "../src/lib/routes";
import type { RouteFilter } from "../src/lib/routes";
import { checkMark, createRouting, diagnosisTone, NET_ADMIN_TOGGLE_TEXT, tunUp } from "../src/lib/routing";
import { settle } from "./helpers";
import { started } from "./fakeBackEnd";

const rows = [
  { index: 6, root: "manual-direct.cn", ip: "10.0.0.7", decision: "direct", source: "手工直连" },
  { index: 5, root: "manual-proxy.com", ip: "203.0.113.5", decision: "proxy", source: "手工代理" },
  { index: 4, root: "baidu.com", ip: "110.242.68.66", decision: "direct", source: "IP库直连" },
  { index: 3, root: "example.org", ip: "93.184.216.34", decision: "proxy", source: "默认代理" },
  { index: 2, root: "10.0.9.9", ip: "10.0.9.9", decision: "direct", source: "IP库直连" },
  { index: 1, root: "Mixed.Case.io", ip: "", decision: "proxy", source: "" },
];

describe("route filters and search", () => {
  it.each<[RouteFilter, string, string[]]>([
    ["all", "", ["manual-direct.cn", "manual-proxy.com", "baidu.com", "example.org", "10.0.9.9", "Mixed.Case.io"]],
    ["proxy", "", ["manual-proxy.com", "example.org", "Mixed.Case.io"]],
    ["direct", "", ["manual-direct.cn", "baidu.com", "10.0.9.9"]],
    // A user-list row keeps its word whatever the core decided; an empty source is automatic.
    ["manual", "", ["manual-direct.cn", "manual-proxy.com"]],
    ["auto", "", ["baidu.com", "example.org", "10.0.9.9", "Mixed.Case.io"]],
    // By address, whatever the domain; "110.242" must not match "10.0".
    ["all", "10.0", ["manual-direct.cn", "10.0.9.9"]],
    ["proxy", "10.0", []],
    ["all", "  MIXED.case ", ["Mixed.Case.io"]],
    ["all", "ip库", ["baidu.com", "10.0.9.9"]],
    ["manual", "代理", ["manual-proxy.com"]],
    ["all", "nothing-like-this", []],
  ])("filter %s with search %j", (filter, search, roots) => {
    expect(visibleRows(rows, filter, search).map((r) => r.root)).toEqual(roots);
  });

  it.each([
    ["93.184.216.34", "93.184.216.34"],
    ["2001:db8::1", "2001:db8::1"],
    ["[2001:db8::1]", "[2001:db8::1]"],
    ["www.example.org", ""],
    ["example.org", ""],
    ["999.1.1.1", ""],
    ["", ""],
    [undefined, ""],
  ])("the address column shows %j as %j", (ip, shown) => {
    expect(ipText({ root: "example.org", ip })).toBe(shown);
  });

  it("searches the address shown, not a host name given as one", () => {
    const named = [{ root: "example.org", ip: "www.example.org", decision: "proxy", source: "默认代理" }];
    expect(visibleRows(named, "all", "www.")).toEqual([]);
  });

  it("skips rows that are not objects instead of failing", () => {
    expect(visibleRows([null, rows[0]] as never, "all", "").map((r) => r.root)).toEqual(["manual-direct.cn"]);
  });

  it.each([
    ["rule_v4", false, "系统代理 · 智能模式", "系统代理：只接管走系统代理的程序（浏览器等），下面看到的域名会明显少一些。"],
    ["global", false, "系统代理 · 全局代理", "系统代理：只接管走系统代理的程序（浏览器等），下面看到的域名会明显少一些。"],
    ["global", true, "TUN 全局接管 · 全局代理", "TUN 全局接管：所有程序的流量都会被接管，下面会出现游戏、聊天、系统更新等各种程序的域名。"],
    ["", true, "TUN 全局接管 · 智能模式", "TUN 全局接管：所有程序的流量都会被接管，下面会出现游戏、聊天、系统更新等各种程序的域名。"],
  ])("mode %j with proxy-all %s reads %s", (mode, all, badge, tip) => {
    expect(modeBadge(mode, all)).toBe(badge);
    expect(modeTooltip(all)).toBe(tip);
  });
});

describe("diagnosis look", () => {
  it.each([
    [null, false, "idle"],
    [{ healthy: true }, false, "idle"],
    [null, true, "unknown"],
    [{ healthy: true }, true, "healthy"],
    [{ healthy: false }, true, "bad"],
  ] as const)("result %j connected %s is %s", (result, connected, tone) => {
    expect(diagnosisTone(result, connected)).toBe(tone);
  });

  it.each([
    [{ ok: true, level: "info" }, "✓"],
    [{ ok: false, level: "info" }, "i"],
    [{ ok: false, level: "warning" }, "!"],
    [{ ok: false, level: "error" }, "!"],
  ])("check %j is marked %s", (check, mark) => {
    expect(checkMark(check)).toBe(mark);
  });

  it("counts only a passed check named for TUN as the whole machine captured", () => {
    expect(tunUp({ checks: [{ name: "TUN 网卡", ok: false }, { name: "本地代理端口", ok: true }] })).toBe(false);
    expect(tunUp({ checks: [{ name: "TUN 网卡", ok: true }] })).toBe(true);
    expect(tunUp(null)).toBe(false);
  });
});

async function ready(connected: boolean) {
  const t = await started();
  const routing = createRouting(t.ses);
  await t.start();
  if (connected) await t.ses.connect();
  expect(t.ses.s.connected).toBe(connected);
  const connects = () => t.be.named("App.Connect").length;
  return { ...t, routing, connects, before: connects() };
}

describe("capture switch", () => {
  it("while disconnected only saves, and says when it takes effect", async () => {
    const t = await ready(false);
    await t.routing.setProxyAllApps(true);
    expect(t.ses.s.proxyAllApps).toBe(true);
    expect(t.ses.s.message).toBe("已开启代理所有应用，下次连接时生效");
    await t.routing.setProxyAllApps(false);
    expect(t.ses.s.message).toBe("已关闭代理所有应用，下次连接时生效");
    expect(t.connects()).toBe(t.before);
    expect(t.be.named("LegacyApp.CheckConnectivity")).toHaveLength(0);
  });

  it.each([
    [true, [{ name: "TUN 网卡", ok: true, level: "ok" }], "已切换到 TUN 全局接管（分流仍为全局代理）：现在所有程序的流量都会被接管"],
    [true, [{ name: "TUN 网卡", ok: false, level: "warning" }], "已重连，但未检测到 TUN 网卡，请查看诊断提示"],
    [false, [], "已切回系统代理模式（分流仍为全局代理）：只接管浏览器等支持代理的程序"],
  ])("while connected (on %s) reconnects, diagnoses and tells the outcome", async (on, checks, text) => {
    const t = await ready(true);
    t.be.local.mode = "global";
    t.be.methods.CheckConnectivity = () => ({ running: true, healthy: true, summary: "已连接,网络正常", checks });
    const switching = t.routing.setProxyAllApps(on);
    expect(t.routing.r.applying).toBe(true);
    await switching;
    expect(t.routing.r.applying).toBe(false);
    expect(t.connects()).toBe(t.before + 1);
    expect(t.routing.r.diagnosisOpen).toBe(true);
    expect(t.routing.r.diagnosis?.checks).toEqual(checks);
    expect(t.ses.s.message).toBe(text);
    // Shown inside the dialog, which covers the message line.
    expect(t.routing.diagnosisNote()?.text).toBe(text);
  });

  it("says a reconnect that failed, and keeps what was saved", async () => {
    const t = await ready(true);
    t.be.methods.Connect = () => {
      throw new Error("新服核心配置检查失败：tun 入站尚不支持");
    };
    await t.routing.setProxyAllApps(true);
    expect(t.ses.s.message).toBe("代理模式切换失败：新服核心配置检查失败：tun 入站尚不支持");
    expect(t.ses.s.proxyAllApps).toBe(true);
    expect(t.routing.r.diagnosisOpen).toBe(false);
  });

  it("a refused save changes nothing and says why", async () => {
    const t = await ready(true);
    t.be.methods.SetProxyAllApps = () => {
      throw new Error("磁盘已满");
    };
    await t.routing.setProxyAllApps(true);
    expect(t.ses.s.message).toBe("保存设置失败：磁盘已满");
    expect(t.ses.s.proxyAllApps).toBe(false);
    expect(t.connects()).toBe(t.before);
  });
});

describe("a change whose reconnect fails", () => {
  const NET_ADMIN = "代理所有应用需要核心拥有网络管理权限（CAP_NET_ADMIN）";

  it("proxy-all: is put back, connected again as before, and both are said", async () => {
    const t = await ready(true);
    const connect = t.be.methods.Connect!;
    t.be.methods.Connect = (...a) => {
      if (t.be.local.proxy_all_apps) throw new Error(NET_ADMIN);
      return connect(...a);
    };
    await t.routing.setProxyAllApps(true);
    expect(t.be.named("LegacyApp.SetProxyAllApps")).toEqual([[true], [false]]);
    expect(t.ses.s.proxyAllApps).toBe(false);
    expect(t.ses.s.connected).toBe(true);
    expect(t.connects()).toBe(t.before + 2);
    // In plain words: no capability names, no commands, nothing about a box that is off again.
    expect(t.ses.s.message).toBe("代理所有应用未生效，已恢复原设置并重新连接：" + NET_ADMIN_TOGGLE_TEXT);
    expect(t.ses.s.messageKind).toBe("error");
    expect([t.ses.s.netAdmin, t.ses.s.connectionError]).toEqual(["toggle", ""]);
    expect(t.routing.r.diagnosisOpen).toBe(false);
    expect(t.routing.r.applying).toBe(false);
    // The offer outlives the note: other pages' notes come and go.
    t.ses.setPage("billing");
    t.ses.setPage("connection");
    expect(t.ses.s.netAdmin).toBe("toggle");
  });

  it("a connect with the box ticked and without the right is said in plain words; unticking ends the offer", async () => {
    const t = await ready(false);
    await t.routing.setProxyAllApps(true);
    t.be.methods.Connect = () => {
      throw new Error(NET_ADMIN + "：pkexec setcap cap_net_admin+ep /opt/velmora/core/velmora-new-core");
    };
    await t.ses.connect().catch(() => {});
    expect([t.ses.s.connectionError, t.ses.s.netAdmin]).toEqual([NET_ADMIN_CONNECT_TEXT, "connect"]);
    await t.routing.setProxyAllApps(false);
    expect(t.ses.s.netAdmin).toBe("");
  });

  it("a row moved to direct that breaks the tunnel check: both lists back as they were", async () => {
    const t = await ready(true);
    t.be.local.direct_domains = "keep.cn";
    t.ses.applyLocal({ ...t.be.local });
    const connect = t.be.methods.Connect!;
    t.be.methods.Connect = (...a) => {
      if (t.be.local.direct_domains.includes("velmora.test")) throw new Error("节点连通验证未通过，系统代理未改变");
      return connect(...a);
    };
    await t.routing.moveRow({ root: "velmora.test", decision: "proxy" }, "direct");
    expect(t.be.named("LegacyApp.SaveRuleTexts")).toEqual([["", "keep.cn"]]);
    expect([t.ses.s.proxyDomains, t.ses.s.directDomains]).toEqual(["", "keep.cn"]);
    expect(t.ses.s.connected).toBe(true);
    expect(t.ses.s.message).toBe("velmora.test 改为直连未生效，已恢复原设置并重新连接：节点连通验证未通过，系统代理未改变");
  });

  it("a saved editor and a routing mode are put back the same way", async () => {
    const t = await ready(true);
    const connect = t.be.methods.Connect!;
    let refuse = (): boolean => t.be.local.proxy_domains.includes("bad.example");
    t.be.methods.Connect = (...a) => {
      if (refuse()) throw new Error("新服核心配置检查失败");
      return connect(...a);
    };
    t.routing.openEditor("proxy");
    t.routing.r.proxyText = "bad.example";
    await t.routing.saveEditor();
    expect(t.ses.s.proxyDomains).toBe("");
    expect(t.ses.s.message).toBe("代理规则未生效，已恢复原设置并重新连接：新服核心配置检查失败");

    refuse = () => t.be.local.mode === "global";
    await t.routing.setRoutingMode("global");
    expect(t.ses.s.routingMode).toBe("rule_v4");
    expect(t.ses.s.connected).toBe(true);
    expect(t.ses.s.message).toBe("切换为全局代理未生效，已恢复原设置并重新连接：新服核心配置检查失败");
  });

  it("when the old setting fails too, the change was not the cause: it stays, and the failure is said", async () => {
    const t = await ready(true);
    t.be.methods.Connect = () => {
      // A connect stops the earlier core before it fails.
      t.be.status.running = false;
      throw new Error("无法连接新服，请检查网络后重试");
    };
    await t.routing.moveRow({ root: "example.org", decision: "proxy" }, "direct");
    expect(t.ses.s.directDomains).toBe("example.org");
    expect(t.ses.s.connected).toBe(false);
    expect(t.ses.s.message).toBe("连接失败：无法连接新服，请检查网络后重试");
  });
});

describe("routing mode", () => {
  it("is saved, and applied by a reconnect while connected", async () => {
    const t = await ready(true);
    await t.routing.setRoutingMode("global");
    expect(t.be.named("LegacyApp.SetRoutingMode")).toEqual([["global"]]);
    expect(t.ses.s.routingMode).toBe("global");
    expect(t.connects()).toBe(t.before + 1);
    expect(t.ses.s.message).toBe("已切换为全局代理并生效");
  });

  it("while disconnected is only saved; a refused mode changes nothing", async () => {
    const t = await ready(false);
    await t.routing.setRoutingMode("global");
    expect(t.ses.s.message).toBe("已切换为全局代理，下次连接时生效");
    await t.routing.setRoutingMode("bogus");
    expect(t.ses.s.message).toBe("保存设置失败：unknown routing mode: bogus");
    expect(t.ses.s.routingMode).toBe("global");
    expect(t.connects()).toBe(t.before);
  });
});

describe("rule changes", () => {
  it("saves the open editor with the other list as stored, then reconnects", async () => {
    const t = await ready(true);
    t.be.local.direct_domains = "direct.cn";
    t.ses.applyLocal({ ...t.be.local });
    t.routing.openEditor("direct");
    t.routing.openEditor("proxy");
    expect(t.routing.r.editor).toBe("proxy");
    t.routing.r.proxyText = "a.com\nb.com";
    t.routing.r.directText = "typed but never saved";
    const connect = t.be.methods.Connect!;
    let release!: (v?: unknown) => void;
    t.be.methods.Connect = () => new Promise((r) => (release = r)).then(connect);
    const saving = t.routing.saveEditor();
    await settle();
    expect(t.ses.s.message).toBe("代理规则已保存，正在重新加载...");
    release();
    await saving;
    expect(t.be.named("LegacyApp.SaveRuleTexts")).toEqual([["a.com\nb.com", "direct.cn"]]);
    expect(t.routing.r.editor).toBe("");
    expect(t.routing.r.directText).toBe("direct.cn");
    expect(t.connects()).toBe(t.before + 1);
    expect(t.ses.s.message).toBe("代理规则已保存并生效");
  });

  it("moves a row to the other list, reconnects and reads the log again", async () => {
    const t = await ready(true);
    const reads = () => t.be.named("App.RouteLogs").length;
    const readsBefore = reads();
    await t.routing.moveRow({ root: "example.org", decision: "proxy" }, "direct");
    expect(t.be.named("LegacyApp.SetDomainRoute")).toEqual([["example.org", "direct"]]);
    expect(t.ses.s.directDomains).toBe("example.org");
    expect(t.connects()).toBe(t.before + 1);
    expect(reads()).toBeGreaterThan(readsBefore);
    expect(t.ses.s.message).toBe("example.org 规则已保存并生效");
  });

  it("keeps a moved row in the table while the restarted core's log lacks it", async () => {
    const t = await ready(true);
    let log = [{ root: "example.org", decision: "direct", source: "IP库直连", ip: "1.2.3.4", index: 3 }];
    t.be.methods.RouteLogs = () => log;
    await t.ses.reloadRoutes();
    // The reconnect starts the core's log anew: the site is not in it yet.
    log = [{ root: "other.org", decision: "proxy", source: "默认代理", ip: "5.6.7.8", index: 1 }];
    await t.routing.moveRow(t.ses.s.routeRows[0]!, "proxy");
    expect(t.routing.rows().map((x) => [x.root, x.decision, x.source])).toEqual([
      ["example.org", "proxy", "手工代理"],
      ["other.org", "proxy", "默认代理"],
    ]);
    // Once the log has it again, the log's row is the one shown, once.
    log = [{ root: "example.org", decision: "proxy", source: "手工代理", ip: "1.2.3.4", index: 9 }, ...log];
    await t.ses.reloadRoutes();
    expect(t.routing.rows().map((x) => x.root)).toEqual(["example.org", "other.org"]);
  });

  it("while disconnected says the rule was added and does not connect", async () => {
    const t = await ready(false);
    await t.routing.moveRow({ root: "10.0.9.9", decision: "direct" }, "proxy");
    expect(t.ses.s.message).toBe("10.0.9.9 已加入代理规则");
    expect(t.connects()).toBe(t.before);
    await t.routing.moveRow({ root: "", decision: "direct" }, "proxy");
    expect(t.be.named("LegacyApp.SetDomainRoute")).toHaveLength(1);
  });
});

describe("diagnosis", () => {
  it("a disconnected result goes at the next status poll; a connected one stays", async () => {
    const t = await ready(false);
    await t.routing.diagnose();
    expect(t.routing.r.diagnosisOpen).toBe(true);
    expect(t.routing.r.diagnosis?.checks?.[0]?.message).toBe("sing-box 未运行");
    expect(t.ses.s.message).toBe("未连接");
    expect(t.routing.diagnosisNote()).toBeNull();
    await t.poll();
    expect(t.routing.r.diagnosis).toBeNull();
    expect(t.routing.r.diagnosisOpen).toBe(false);

    await t.ses.connect();
    await t.routing.diagnose();
    await t.poll();
    expect(t.routing.r.diagnosisOpen).toBe(true);
  });

  it("uploads with the service token and names the first 8 characters of the id", async () => {
    const t = await ready(true);
    t.be.methods.UploadDiagnostics = () => ({ id: "0123456789abcdef" });
    await t.routing.diagnose();
    await t.routing.uploadDiagnostics();
    expect(t.be.named("App.UploadDiagnostics")).toEqual([["tok-1", true]]);
    expect(t.routing.diagnosisNote()?.text).toBe("诊断日志已上传，客服可查看，编号 01234567");
    t.be.methods.UploadDiagnostics = () => {
      throw new Error("HTTP 500: 服务繁忙");
    };
    await t.routing.uploadDiagnostics();
    expect(t.ses.s.message).toBe("诊断日志上传失败：HTTP 500: 服务繁忙");
  });

  it("says a failed diagnosis", async () => {
    const t = await ready(false);
    t.be.methods.CheckConnectivity = () => {
      throw new Error("超时");
    };
    await t.routing.diagnose();
    expect(t.ses.s.message).toBe("网络诊断失败：超时");
    expect(t.routing.r.diagnosisOpen).toBe(false);
  });
});

describe("environment banner", () => {
  it.each([
    [{ has_issues: true, warnings: ["代理软件冲突"] }, true],
    [{ has_issues: true, warnings: [] }, false],
    [{ has_issues: false, warnings: ["不显示"] }, false],
    [{ has_issues: false, warnings: null }, false],
  ])("%j shows the banner: %s", async (answer, shown) => {
    const t = await started();
    t.be.methods.CheckEnvironment = () => answer;
    const routing = createRouting(t.ses);
    await t.start();
    expect(routing.r.showWarnings).toBe(shown);
    if (!shown) return;
    expect(routing.r.warnings).toEqual(["代理软件冲突"]);
    routing.dismissWarnings();
    expect(routing.r.showWarnings).toBe(false);
    expect(routing.r.warnings).toEqual([]);
  });
});
