// Faults a new user met walking every screen, each held here where a page unit
// test is enough; the browser suite shows the others at the window's size.
import { describe, expect, it } from "vitest";
import { createSession } from "../src/lib/session";
import type { Clock } from "../src/lib/session";
import { createPanel, billingDiffers, switchQuestion } from "../src/lib/panel";
import { createBilling } from "../src/lib/billing";
import { errorText, transportFailure, userText } from "../src/lib/format";
import { settle } from "./helpers";
import { recorder, started, Store } from "./fakeBackEnd";

type Handler = (...args: unknown[]) => unknown;

const clock: Clock = { setInterval: () => 0, clearInterval: () => {}, setTimeout: () => 0, clearTimeout: () => {}, now: () => 0 };

const price = { flex: 30_000, flex_billing: "hourly_prepaid", anchors: [[24, 600_000], [750, 9_900_000]] };
const nodes = [
  { id: "hk", name: "香港 01", status: "ready", authorized: true, fee_type: "included" },
  { id: "jp", name: "日本 01", status: "ready", authorized: true, fee_type: "included" },
  { id: "us", name: "美国 高速", status: "ready", authorized: true, fee_type: "metered", traffic_billing_enabled: true, traffic_rate_micro_usd_per_gib: 500_000 },
];
const state = { nodes, price, features: { traffic_billing: true }, entitlement: { id: "e1", state: "active", mode: "flex" }, balance: 20_000_000 };

function backEnd() {
  const status = { running: false, node: "", lease: 2_000_000_000 };
  const service: Record<string, Handler> = { state: () => state, "sni/options": () => ({ options: [{ sni: "a.test" }], current: "a.test" }), "sni/select": () => ({}) };
  const methods: Record<string, Handler> = {
    Login: () => ({ token: "tok", email: "demo@example.com", legacy_success: true, _api_root: "https://api3.velmora.test" }),
    Status: () => ({ ...status }),
    Connect: (_t, _p, node) => ((status.running = true), (status.node = String(node)), "ok"),
    Disconnect: () => ((status.running = false), "ok"),
    Request: async (path, _m, body) => {
      const h = service[path as string];
      if (!h) throw new Error("HTTP 404: 未知资源");
      return JSON.stringify({ ...((await h(body ? JSON.parse(body as string) : undefined)) as object), _api_root: "https://api3.velmora.test" });
    },
    ProtectSecret: (t) => "P(" + t + ")",
    FetchRemoteDomainList: () => ({ domains: [] }),
    TestNodes: () => [],
    ProbeGoogle: () => ({ ok: false }),
    Trace: () => null,
  };
  return { ...recorder(methods), status, service, methods };
}

async function signedIn(answer = true) {
  const be = backEnd();
  const ses = createSession({ call: be.call, storage: new Store(), clock, defaultRoots: ["https://api.velmora.test"] });
  ses.s.account = "demo@example.com";
  ses.s.password = "pw";
  await ses.signIn();
  const asked: [string, string][] = [];
  const recharges: number[] = [];
  const panel = createPanel(ses, {
    on: () => () => {},
    confirm: async (text, ok) => (asked.push([text, ok]), answer),
    uuid: () => "k",
    sleep: async () => {},
    showRoutes: () => {},
    saveDiagnostics: async () => "/data/Velmora-diagnostic.txt",
    openRecharge: () => recharges.push(1),
  });
  return { be, ses, panel, asked, recharges };
}

describe("1. a node test never moves the user onto a line that bills differently without asking", () => {
  const won = (id: string) => [
    { node_id: "hk", ok: false, duration_ms: 0 },
    { node_id: id, ok: true, duration_ms: 80 },
    { node_id: "jp", ok: true, duration_ms: id === "jp" ? 80 : 400 },
  ];

  it.each([
    [false, "hk", 1, "已保留原线路「香港 01」"],
    [true, "us", 2, "线路已切换并重新连接"],
  ])("asks with the price first (agrees: %s) → line %s", async (yes, line, connects, message) => {
    const { be, ses, panel, asked } = await signedIn(yes);
    await ses.connect();
    be.methods.TestNodes = () => won("us");
    await panel.testNodes();
    await settle();
    expect(asked).toEqual([["测速最快的线路「美国 高速」流量收费（$0.50 / GiB），当前线路「香港 01」流量免费。切换到「美国 高速」吗？", "切换线路"]]);
    expect(ses.s.selectedNode).toBe(line);
    expect(be.named("App.Connect")).toHaveLength(connects);
    expect(panel.p.message).toBe(message);
    expect(panel.p.test.running).toBe(false);
  });

  it("takes a line that bills the same at once", async () => {
    const { be, ses, panel, asked } = await signedIn();
    await ses.connect();
    be.methods.TestNodes = () => won("jp");
    await panel.testNodes();
    await settle();
    expect(asked).toEqual([]);
    expect(ses.s.selectedNode).toBe("jp");
    expect(panel.p.message).toBe("线路已切换并重新连接");
  });

  it("an answer given after the user chose another line changes nothing", async () => {
    const { be, ses, panel } = await signedIn();
    let answer!: (yes: boolean) => void;
    const p2 = createPanel(ses, {
      on: () => () => {},
      confirm: () => new Promise((r) => (answer = r)),
      uuid: () => "k",
      sleep: async () => {},
      showRoutes: () => {},
      saveDiagnostics: async () => "",
      openRecharge: () => {},
    });
    void panel;
    be.methods.TestNodes = () => won("us");
    const testing = p2.testNodes();
    await settle();
    p2.chooseNode("jp", true);
    answer(true);
    await testing;
    expect(ses.s.selectedNode).toBe("jp");
  });

  it("asks before moving a user on a free line onto a busy one, and a later test that keeps the line says so", async () => {
    const { be, ses, panel, asked } = await signedIn();
    const loads: Record<string, { name: string; color: string }> = { hk: { name: "空闲", color: "#16a34a" }, jp: { name: "繁忙", color: "#f59e0b" } };
    be.service.state = () => ({ ...state, nodes: nodes.map((n) => (loads[n.id] ? { ...n, bandwidth_load: loads[n.id] } : n)) });
    await ses.loadState();
    await ses.connect();
    be.methods.TestNodes = () => won("jp");
    await panel.testNodes();
    await settle();
    expect(asked).toEqual([["测速最快的线路「日本 01」当前负载：繁忙，当前线路「香港 01」负载：空闲。切换到「日本 01」吗？", "切换线路"]]);
    expect([ses.s.selectedNode, panel.p.message]).toEqual(["jp", "线路已切换并重新连接"]);

    // The next test finds the line in use the fastest: nothing switched, and nothing says so.
    be.methods.TestNodes = () => [
      { node_id: "jp", ok: true, duration_ms: 50 },
      { node_id: "hk", ok: true, duration_ms: 90 },
    ];
    await panel.testNodes();
    await settle();
    expect([ses.s.selectedNode, panel.p.message, asked.length]).toEqual(["jp", "当前线路「日本 01」已是测速最快的线路", 1]);
  });

  it("compares paid lines by their rate", () => {
    const a = nodes[2]!;
    expect(billingDiffers(a, { ...a, id: "us2" })).toBe(false);
    expect(billingDiffers(a, { ...a, traffic_rate_micro_usd_per_gib: 900_000 })).toBe(true);
    expect(billingDiffers(nodes[0]!, nodes[1]!)).toBe(false);
    expect(switchQuestion(a, nodes[0]!)).toBe("测速最快的线路「香港 01」流量免费，当前线路「美国 高速」流量收费（$0.50 / GiB）。切换到「香港 01」吗？");
  });
});

describe("2. a protocol or SNI whose reconnect fails is put back and the line connected as before", () => {
  it("protocol: back to the one that worked, connected on it, and both said", async () => {
    const { be, ses, panel } = await signedIn();
    ses.s.protocol = "hysteria2";
    await ses.connect();
    be.methods.Connect = (_t, protocol, node) => {
      if (protocol === "reality") {
        be.status.running = false;
        throw new Error("节点连通验证未通过，系统代理未改变");
      }
      return (be.status.running = true), (be.status.node = String(node)), "ok";
    };
    await panel.setProtocol("reality");
    await settle();
    expect([ses.s.protocol, ses.s.connected]).toEqual(["hysteria2", true]);
    expect(be.named("App.Connect").map((a) => a[1])).toEqual(["hysteria2", "reality", "hysteria2"]);
    expect(panel.row()).toMatchObject({ text: "协议切换未生效，已恢复原设置并重新连接：节点连通验证未通过，系统代理未改变", kind: "error" });
  });

  it("SNI: the service gets the old name back; when the old one fails too the new one stays", async () => {
    const { be, ses, panel } = await signedIn();
    const selected: string[] = [];
    be.service["sni/select"] = (b) => (selected.push((b as { sni: string }).sni), {});
    await ses.connect();
    panel.openSettings();
    await settle();
    expect(panel.p.sniCurrent).toBe("a.test");
    be.methods.Connect = () => {
      be.status.running = false;
      if (selected.at(-1) === "b.test") throw new Error("节点连通验证未通过，系统代理未改变");
      return (be.status.running = true), "ok";
    };
    await panel.selectSni("b.test");
    expect(selected).toEqual(["b.test", "a.test"]);
    expect([panel.p.sniCurrent, ses.s.connected]).toEqual(["a.test", true]);
    expect(panel.row()?.text).toBe("伪装域名更换未生效，已恢复原设置并重新连接：节点连通验证未通过，系统代理未改变");

    be.methods.Connect = () => {
      be.status.running = false;
      throw new Error("无法连接新服，请检查网络后重试");
    };
    await panel.selectSni("c.test");
    expect(selected).toEqual(["b.test", "a.test", "c.test", "a.test", "c.test"]);
    expect([panel.p.sniCurrent, ses.s.connected]).toEqual(["c.test", false]);
    expect(panel.row()?.text).toBe("无法连接新服，请检查网络后重试");
  });
});

describe("3. a transport failure in the page's language; the root the back end reached", () => {
  it.each([
    ['POST "https://api3.velmora.test/api/profile/change-password": Connection died, tried 5 times before giving up', "api3.velmora.test"],
    ['GET "https://api.velmora.test/api/auth/antibot-config": request timed out', "api.velmora.test"],
  ])("%s", (text, host) => {
    expect(transportFailure(text)?.host).toBe(host);
    expect(userText(text)).toBe("网络连接失败，请检查网络后重试");
    expect(errorText(new Error(text))).toBe("网络连接失败，请检查网络后重试");
  });

  it("leaves the service's own texts alone", () => {
    for (const t of ["HTTP 401: 邮箱或密码错误", "无法连接新服，请检查网络后重试", 'POST "x" done']) expect(userText(t)).toBe(t);
  });

  it("after sign-in the site root is the one that served the login, not the candidate tried", async () => {
    const { ses } = await signedIn();
    expect(ses.s.siteRoot).toBe("https://api3.velmora.test");
    expect(ses.s.message).toBe("登录成功，当前域名：https://api3.velmora.test");
  });
});

describe("5. a message belongs to the screen and the action that caused it", () => {
  it("a support failure goes when the user leaves the support page; connection news stays", async () => {
    const { be, ses } = await signedIn();
    const billing = createBilling(ses, { call: be.call });
    be.methods.WebSupportFaqs = () => ({ success: true, records: [] });
    be.methods.WebSupportChat = () => ({ success: false, message: "" });
    billing.open("support");
    await settle();
    expect(ses.s.message).toBe("客服加载失败：请稍后重试");
    ses.setPage("connection");
    expect(ses.s.message).toBe("");

    await ses.connect();
    ses.setPage("billing");
    expect(ses.s.message).toBe("已连接新服");
  });

  it("a repair clears the line's failed connect and its attempts stay off the line", async () => {
    const { be, ses, panel } = await signedIn();
    be.methods.Connect = () => {
      throw new Error("节点连通验证未通过，系统代理未改变");
    };
    await ses.connect().catch(() => {});
    ses.say("连接失败：节点连通验证未通过，系统代理未改变", "error", "connection");
    let seen: string[] = [];
    be.methods.ProbeGoogle = () => ((seen = [...seen, ses.s.message]), { ok: false });
    be.methods.Connect = (_t, _p, node) => ((be.status.running = true), (be.status.node = String(node)), "ok");
    await panel.repair();
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.every((m) => m === "")).toBe(true);
    expect(ses.s.message).toBe("");
  });

  it("'余额不足' goes once the user picks another option", async () => {
    const { be, panel } = await signedIn();
    be.service.quote = (b) => ({ id: "q", mode: "reserved", hours: 750, amount: 9_900_000, ...(b as object) });
    be.service.orders = () => {
      throw new Error("HTTP 400: 余额不足");
    };
    panel.openPurchase();
    panel.setMode("reserved");
    panel.setHours(750);
    await panel.openOrder();
    expect(panel.row()?.text).toBe("余额不足");
    panel.setHours(24);
    expect(panel.row()).toBeNull();
  });
});

describe("6. sign-in with empty fields", () => {
  it.each([
    ["", "pw"],
    ["  ", "pw"],
    ["demo@example.com", ""],
  ])("account %j, password %j: says so without a call", async (account, password) => {
    const be = backEnd();
    const ses = createSession({ call: be.call, storage: new Store(), clock, defaultRoots: ["https://api.velmora.test"] });
    ses.s.account = account;
    ses.s.password = password;
    await ses.signIn();
    expect([ses.s.message, ses.s.messageKind, ses.s.signingIn]).toEqual(["请输入账号和密码", "error", false]);
    expect(be.calls).toEqual([]);
  });
});

describe("8. a repair without success says the connection ended and offers to connect again", () => {
  it("failed while connected: said, offered, and the offer connects the original line", async () => {
    const { be, ses, panel } = await signedIn();
    await ses.connect();
    await panel.repair();
    expect(ses.s.connected).toBe(false);
    expect(panel.p.message).toBe("暂未找到可访问 Google 的线路，请稍后重试或导出诊断日志。连接已断开，可点击“重新连接”按原线路连接。");
    expect(panel.p.offerReconnect).toBe(true);
    const before = be.named("App.Connect").length;
    panel.connectClick();
    await settle();
    expect(be.named("App.Connect")).toHaveLength(before + 1);
    expect(be.named("App.Connect").at(-1)).toEqual(["tok", "reality", "hk"]);
    expect(panel.p.offerReconnect).toBe(false);
  });

  it("cancelled: the same, after its own word", async () => {
    const { be, ses, panel } = await signedIn();
    await ses.connect();
    be.methods.ProbeGoogle = () => (panel.cancelRepair(), { ok: false });
    await panel.repair();
    expect(panel.p.message).toBe("已取消修复。连接已断开，可点击“重新连接”按原线路连接。");
    expect(panel.p.offerReconnect).toBe(true);
  });

  it("nothing is offered when the user was not connected", async () => {
    const { panel } = await signedIn();
    await panel.repair();
    expect(panel.p.message).toBe("暂未找到可访问 Google 的线路，请稍后重试或导出诊断日志。");
    expect(panel.p.offerReconnect).toBe(false);
  });
});

describe("9. the purchase dialog leads to the recharge page", () => {
  it("closes and opens the recharge page", async () => {
    const { panel, recharges } = await signedIn();
    panel.openPurchase();
    panel.openRecharge();
    expect([panel.p.dialog, recharges]).toEqual(["", [1]]);
  });
});

describe("10. a failed chat refresh keeps the conversation", () => {
  it("keeps the messages and says the refresh failed beside them", async () => {
    const { be, ses } = await signedIn();
    const billing = createBilling(ses, { call: be.call });
    be.methods.WebSupportFaqs = () => ({ success: true, records: [] });
    be.methods.WebSupportChat = () => ({ success: true, messages: [{ id: 1, sender_type: "agent", content: "您好" }] });
    billing.open("support");
    await settle();
    be.methods.WebSupportChat = () => ({ success: false, message: "" });
    await billing.loadSupport();
    expect(billing.b.chat).toEqual([{ id: 1, sender_type: "agent", content: "您好" }]);
    expect(billing.b.chatError).toBe("刷新失败：请稍后重试（以下为上次读取的消息）");
    be.methods.WebSupportChat = () => ({ success: true, messages: [] });
    await billing.loadSupport();
    expect(billing.b.chatError).toBe("");
  });
});

describe("11. the local diagnostics of the connection settings are told in the dialog", () => {
  it("names the file in the dialog's row; a failure too", async () => {
    const { ses, panel } = await signedIn();
    panel.openSettings();
    await settle();
    await panel.saveDiagnostics();
    expect(panel.row()).toMatchObject({ text: "诊断已保存：/data/Velmora-diagnostic.txt", kind: "success" });
    expect(ses.s.message).not.toContain("诊断已保存");
  });
});

describe("13. switching back to Reality", () => {
  it("keeps '协议已切换并重新连接' when the SNI list loads", async () => {
    const { ses, panel } = await signedIn();
    ses.s.protocol = "hysteria2";
    await ses.connect();
    await panel.setProtocol("reality");
    await settle();
    expect(panel.p.sniLoaded).toBe(true);
    expect(panel.p.dialog).toBe("settings");
    expect(panel.row()).toMatchObject({ text: "协议已切换并重新连接", kind: "success" });
  });
});

describe("a notice posted meanwhile", () => {
  it("comes with the user's refresh, not only with the 3-minute timer", async () => {
    const h = await started();
    let notice = "旧公告";
    h.be.methods.WebBackendNotice = () => ({ success: true, content: notice });
    await h.start();
    expect(h.ses.s.notice).toBe("旧公告");
    notice = "新公告：今晚维护";
    await h.ses.refresh(true);
    await settle();
    expect(h.ses.s.notice).toBe("旧公告");
    await h.ses.refresh();
    await settle();
    expect(h.ses.s.notice).toBe("新公告：今晚维护");
    h.ses.stop();
  });
});
