import { describe, expect, it } from "vitest";
import { createSession, EXPIRED_TEXT, siteBalanceText } from "../src/lib/session";
import type { Clock } from "../src/lib/session";
import { createPanel } from "../src/lib/panel";
import { uuid } from "../src/lib/uuid";
import { ManualTimers, settle } from "./helpers";

type Handler = (...args: unknown[]) => unknown;

class Store {
  m = new Map<string, string>();
  getItem = (k: string) => this.m.get(k) ?? null;
  setItem = (k: string, v: string) => void this.m.set(k, v);
  removeItem = (k: string) => void this.m.delete(k);
}

const clock: Clock = {
  setInterval: () => 0,
  clearInterval: () => {},
  setTimeout: () => 0,
  clearTimeout: () => {},
  now: () => 0,
};

const price = { flex: 30_000, flex_billing: "hourly_prepaid", anchors: [[24, 600_000], [750, 9_900_000]], fx: { cny_per_usd: 7.2 } };
const baseState = {
  nodes: [
    { id: "hk", name: "香港", status: "ready", authorized: true, fee_type: "included" },
    { id: "jp", name: "日本", status: "ready", authorized: true, fee_type: "included" },
  ],
  price,
  entitlement: null as unknown,
};

/** A scripted back end: service resources by path, other methods by name. */
function backEnd() {
  const calls: { method: string; args: unknown[] }[] = [];
  const service: Record<string, Handler> = {
    state: () => baseState,
  };
  const methods: Record<string, Handler> = {
    Login: () => ({ token: "tok-1", email: "Demo@Example.com", legacy_success: true }),
    Status: () => ({ running: false }),
    Disconnect: () => "已断开",
    Request: async (path, _m, body) => {
      const h = service[path as string];
      if (!h) throw new Error("HTTP 404: 未知资源");
      const answer = (await h(body ? JSON.parse(body as string) : undefined)) as object;
      return JSON.stringify({ ...answer, _api_root: "https://api2.velmora.test" });
    },
    ProtectSecret: (t) => "P(" + t + ")",
    UnprotectSecret: (t) => String(t).replace(/^P\((.*)\)$/, "$1"),
    FetchRemoteDomainList: () => ({ domains: [] }),
  };
  const call = async <T,>(object: string, method: string, ...args: unknown[]): Promise<T> => {
    calls.push({ method: `${object}.${method}`, args });
    const h = methods[method];
    if (!h) throw new Error(`未知的调用：${object}.${method}`);
    return (await h(...args)) as T;
  };
  return { calls, service, methods, call: call as never };
}

function session(be = backEnd(), storage = new Store()) {
  return { be, storage, ses: createSession({ call: be.call, storage, clock, defaultRoots: ["api.velmora.test", "https://api2.velmora.test/", "https://api3.velmora.test"] }) };
}

describe("sign-in", () => {
  it("tries every candidate root in turn and reports the last failure", async () => {
    const { be, ses } = session();
    let n = 0;
    be.methods.Login = () => {
      throw new Error(`失败${++n}`);
    };
    ses.s.account = "demo@example.com";
    ses.s.password = "pw";
    await ses.signIn();
    expect(be.calls.filter((c) => c.method === "App.Login")).toHaveLength(3);
    expect(ses.s.message).toBe("登录失败: 失败3");
    expect(ses.s.signedIn).toBe(false);
  });

  it("signs in, follows _api_root, never stores the token and stores the password only sealed", async () => {
    const { be, storage, ses } = session();
    ses.s.account = "demo@example.com";
    ses.s.password = "secret-pw";
    await ses.signIn();
    expect(ses.s.signedIn).toBe(true);
    expect(ses.s.selectedNode).toBe("hk");
    expect(ses.s.siteRoot).toBe("https://api2.velmora.test");
    expect(ses.s.message).toBe("登录成功，当前域名：https://api.velmora.test");
    const stored = [...storage.m.values()].join("\n");
    expect(stored).not.toContain("tok-1");
    expect(stored).not.toContain("secret-pw\n");
    expect(storage.getItem("vlm_password")).toBe("sealed:P(secret-pw)");
    expect(be.calls.find((c) => c.method === "App.Request")?.args.at(-1)).toBe("tok-1");
  });

  it("moves a plain remembered password into the sealed form at start", async () => {
    const storage = new Store();
    storage.setItem("vlm_password", "old-plain");
    storage.setItem("vlm_account", "demo@example.com");
    const { ses } = session(backEnd(), storage);
    await ses.start();
    expect(storage.getItem("vlm_password")).toBe("sealed:P(old-plain)");
    expect(ses.s.signedIn).toBe(true); // automatic sign-in with it
    ses.stop();
  });

  it("drops a plain password it cannot seal", async () => {
    const storage = new Store();
    storage.setItem("vlm_password", "old-plain");
    const be = backEnd();
    delete be.methods.ProtectSecret;
    const { ses } = session(be, storage);
    await ses.start();
    expect(storage.getItem("vlm_password")).toBeNull();
    ses.stop();
  });

  it.each([
    ['{"x":1}', ["https://api.velmora.test", "https://api2.velmora.test", "https://api3.velmora.test"]],
    ["[]", ["https://api.velmora.test", "https://api2.velmora.test", "https://api3.velmora.test"]],
    ['["a.example/"]', ["https://a.example"]],
  ])("stored options %s give %j", async (stored, options) => {
    const storage = new Store();
    storage.setItem("vlm_domain_options", stored);
    const { ses } = session(backEnd(), storage);
    await ses.start();
    expect(ses.s.rootOptions).toEqual(options);
    ses.stop();
  });

  it.each([
    [null, ["https://site.example", "https://backup.example"], "https://site.example"],
    ['["a.example/"]', ["https://a.example"], "https://a.example"],
  ])("the build's roots from the back end replace the built-in list (stored %s)", async (stored, options, site) => {
    const storage = new Store();
    if (stored) storage.setItem("vlm_domain_options", stored);
    const be = backEnd();
    be.methods.WebClientConfig = () => ({ success: true, domains: ["site.example/", "https://backup.example"] });
    const { ses } = session(be, storage);
    await ses.start();
    expect(ses.s.rootOptions).toEqual(options);
    expect(ses.s.siteRoot).toBe(site);
    expect(ses.s.defaultRoot).toBe("https://site.example");
    ses.stop();
  });
});

describe("service call", () => {
  it("marks the session expired on 401, but not for an answer that arrives after sign-out", async () => {
    const { be, ses } = session();
    ses.s.account = "a";
    ses.s.password = "b";
    await ses.signIn();
    be.service.state = () => {
      throw new Error("HTTP 401: 登录已过期");
    };
    await expect(ses.loadState()).rejects.toThrow("HTTP 401:");
    expect(ses.s.state?.session_expired).toBe(true);
    expect(ses.s.connectionError).toBe(EXPIRED_TEXT);

    // A slow 401 that lands after the sign-out changes nothing.
    const { be: be2, ses: ses2 } = session();
    ses2.s.account = "a";
    ses2.s.password = "b";
    await ses2.signIn();
    let fail!: (e: Error) => void;
    be2.service.state = () => new Promise((_r, reject) => (fail = reject));
    const pending = ses2.loadState().catch(() => {});
    be2.service.logout = () => ({});
    await ses2.signOut();
    fail(new Error("HTTP 401: x"));
    await pending;
    expect(ses2.s.connectionError).toBe("");
    expect(ses2.s.message).toBe("已退出网站登录");
  });

  it("runs one state load at a time and drops an answer for an old token", async () => {
    const { be, ses } = session();
    ses.s.account = "a";
    ses.s.password = "b";
    await ses.signIn();
    let release!: () => void;
    let count = 0;
    be.service.state = () => {
      count++;
      return new Promise((r) => (release = () => r({ nodes: [], stale: true })));
    };
    const a = ses.loadState();
    const b = ses.loadState();
    expect(count).toBe(1);
    expect(b).toBe(a);
    // A new sign-in while the old load hangs: its own load runs, the old answer is dropped.
    be.methods.Login = () => ({ token: "tok-2", legacy_success: true });
    be.service.state = () => baseState;
    await ses.signIn();
    release();
    await Promise.all([a, b]);
    expect(count).toBe(1);
    expect((ses.s.state as Record<string, unknown>).stale).toBeUndefined();
    expect(ses.s.state?.nodes).toHaveLength(2);
  });

  it.each([
    [{ amount: "12.50" }, "12.50"],
    [{ amount: "-", balance: 3 }, "3"],
    [{ amount: "" }, "-"],
    [null, "-"],
  ])("site balance %j → %s", (b, text) => expect(siteBalanceText(b)).toBe(text));
});

describe("purchase", () => {
  async function signedIn() {
    const { be, ses } = session();
    ses.s.account = "a";
    ses.s.password = "b";
    await ses.signIn();
    const keys: string[] = [];
    const panel = createPanel(ses, {
      on: () => () => {},
      confirm: () => true,
      uuid: () => {
        const k = uuid();
        keys.push(k);
        return k;
      },
      sleep: async () => {},
      showRoutes: () => {},
      saveDiagnostics: async () => {},
    });
    return { be, ses, panel, keys };
  }

  it("opens the purchase dialog on a connect click without an entitlement", async () => {
    const { ses, panel } = await signedIn();
    panel.mainButton();
    expect(panel.p.dialog).toBe("purchase");
    expect(panel.p.armed).toBe(true);
    expect(ses.s.connectBusy).toBe(false);
  });

  it("retries an order of unknown outcome with the same request key, and sends one order per double click", async () => {
    const { be, panel, keys } = await signedIn();
    const orders: Record<string, unknown>[] = [];
    be.service.quote = (b) => ({ id: "q1", mode: (b as { mode: string }).mode, hours: 24, flex_rate: 30_000, flex_billing: "hourly_prepaid" });
    be.service.orders = (b) => {
      orders.push(b as Record<string, unknown>);
      if (orders.length === 1) throw new Error("HTTP 500: 服务错误");
      return { entitlement: { id: "e1" } };
    };
    panel.openPurchase();
    await Promise.all([panel.openOrder(), panel.openOrder()]);
    expect(orders).toHaveLength(1);
    expect(panel.p.message).toBe("暂未确认申请结果，请重试原申请。");
    expect(panel.openLabel()).toBe("重试原申请");

    // Changing the mode before the retry restores the pending choice instead.
    panel.setMode("reserved");
    await panel.openOrder();
    expect(panel.p.purchaseMode).toBe("flex");
    expect(panel.p.message).toBe("上次申请结果尚未确认，已恢复原选择，请再次点击重试原申请。");
    expect(orders).toHaveLength(1);

    await panel.openOrder();
    expect(orders).toHaveLength(2);
    expect(orders[1]).toEqual(orders[0]);
    expect(orders[0]).toEqual({ quote_id: "q1", request_key: keys[0], billing_unit: "hourly_prepaid" });
    expect(keys).toHaveLength(1);
    expect(panel.p.pending).toBeNull();
    expect(panel.p.awaitedId).toBe("e1");
    expect(panel.p.message).toBe("授权仍在同步，完成后会自动连接，请勿重复开通。");
  });

  it.each([
    ["a different rate", { flex_rate: 40_000, flex_billing: "hourly_prepaid" }, "价格或计费规则已更新，请核对后重新点击开通。"],
    ["a different billing rule", { flex_rate: 30_000 }, "价格或计费规则已更新，请核对后重新点击开通。"],
    ["no id", { id: undefined, flex_rate: 30_000 }, "价格数据尚未就绪，请稍后重试。"],
    ["a zero rate", { flex_rate: 0 }, "价格数据尚未就绪，请稍后重试。"],
  ])("does not order after a quote with %s", async (_name, over, message) => {
    const { be, panel } = await signedIn();
    let ordered = false;
    be.service.quote = () => ({ id: "q1", mode: "flex", hours: 24, ...over });
    be.service.orders = () => ((ordered = true), {});
    panel.openPurchase();
    await panel.openOrder();
    expect(ordered).toBe(false);
    expect(panel.p.message).toBe(message);
    expect(panel.p.pending).toBeNull();
  });

  it("drops the pending order only on HTTP 400", async () => {
    const { be, panel } = await signedIn();
    be.service.quote = () => ({ id: "q1", mode: "flex", hours: 24, flex_rate: 30_000, flex_billing: "hourly_prepaid" });
    be.service.orders = () => {
      throw new Error("HTTP 400: 余额不足");
    };
    panel.openPurchase();
    await panel.openOrder();
    expect(panel.p.message).toBe("余额不足");
    expect(panel.p.pending).toBeNull();
    expect(panel.openLabel()).toBe("直接开通");
  });

  it("connects automatically once the awaited entitlement is active", async () => {
    const { be, ses, panel } = await signedIn();
    let connected = false;
    be.service.quote = () => ({ id: "q1", mode: "flex", hours: 24, flex_rate: 30_000, flex_billing: "hourly_prepaid" });
    be.service.orders = () => ({ entitlement: { id: "e1" } });
    let loads = 0;
    be.service.state = () => ({ ...baseState, entitlement: { id: "e1", state: ++loads > 2 ? "active" : "pending", mode: "flex" } });
    be.methods.Connect = (_t, protocol, node) => {
      expect([protocol, node]).toEqual(["reality", "hk"]);
      connected = true;
      return "已连接";
    };
    be.methods.Status = () => ({ running: connected, node: "香港" });
    panel.openPurchase();
    await panel.openOrder();
    await settle();
    expect(connected).toBe(true);
    expect(ses.s.connected).toBe(true);
    expect(panel.p.message).toBe("已开通并连接");
    expect(panel.p.dialog).toBe("");
  });
});

describe("notifications", () => {
  async function signedIn(seen?: string) {
    const storage = new Store();
    if (seen !== undefined) storage.setItem("vlm_new_notice_v2:demo@example.com", seen);
    const { be, ses } = session(backEnd(), storage);
    const asked: unknown[] = [];
    let answer: unknown = { success: true, items: [], latest_id: 0 };
    be.service["notifications/latest"] = (b) => {
      asked.push((b as { since: unknown }).since);
      return answer;
    };
    ses.s.account = "demo@example.com";
    ses.s.password = "pw";
    await ses.signIn();
    await settle();
    asked.length = 0;
    return { be, ses, storage, asked, answer: (a: unknown) => (answer = a) };
  }
  const named = (be: ReturnType<typeof backEnd>, m: string) => be.calls.filter((c) => c.method === m).map((c) => c.args);

  it.each([
    {
      name: "a warning and a critical item",
      seen: undefined,
      answer: { success: true, items: [{ id: 3, level: "warning", title: "t3" }, { id: 4, level: "critical", message: "m4" }], latest_id: 4 },
      queue: [3, 4], flashes: 1, toasts: [["通知", "m4"]], nextSince: 4,
    },
    {
      name: "read and already asked-about items",
      seen: "5",
      answer: { success: true, items: [{ id: 4 }, { id: 6, is_read: true }, { id: 7, level: "info" }], latest_id: 7 },
      queue: [7], flashes: 1, toasts: [], nextSince: 7,
    },
    {
      name: "an answer without success",
      seen: "5",
      answer: { items: [{ id: 9, level: "critical" }], latest_id: 9 },
      queue: [], flashes: 0, toasts: [], nextSince: 5,
    },
    {
      name: "an unsafe latest id",
      seen: "not a number",
      answer: { success: true, items: [], latest_id: 2 ** 60 },
      queue: [], flashes: 0, toasts: [], nextSince: 0,
    },
  ])("fetch with $name", async ({ seen, answer, queue, flashes, toasts, nextSince }) => {
    const { be, ses, asked, answer: setAnswer } = await signedIn(seen);
    setAnswer(answer);
    await ses.fetchNotifications();
    expect(ses.s.notifications.map((i) => i.id)).toEqual(queue);
    expect(named(be, "LegacyApp.FlashTaskbarForMessage")).toHaveLength(flashes);
    expect(named(be, "LegacyApp.ShowDesktopNotification")).toEqual(toasts);
    await ses.fetchNotifications();
    expect(asked.at(-1)).toBe(nextSince);
  });

  it("dismisses in order, keeps the seen id growing, stops the flash with the last one, and forgets all at sign-out", async () => {
    const { be, ses, storage, answer } = await signedIn("5");
    const read: unknown[] = [];
    be.service["notifications/read"] = (b) => (read.push((b as { id: unknown }).id), {});
    be.service.logout = () => ({});
    answer({ success: true, items: [{ id: 8 }, { id: 6 }], latest_id: 8 });
    await ses.fetchNotifications();
    ses.dismissNotification();
    expect(named(be, "LegacyApp.StopTaskbarFlash")).toHaveLength(0);
    ses.dismissNotification();
    await settle();
    expect(named(be, "LegacyApp.StopTaskbarFlash")).toHaveLength(1);
    expect(read).toEqual([8, 6]);
    expect(storage.getItem("vlm_new_notice_v2:demo@example.com")).toBe("8");

    answer({ success: true, items: [{ id: 9 }], latest_id: 9 });
    await ses.fetchNotifications();
    await ses.signOut();
    expect(ses.s.notifications).toEqual([]);
  });

  it("drops an answer that arrives after the token changed, and traces a failed fetch", async () => {
    const { be, ses } = await signedIn();
    let release!: (v: unknown) => void;
    be.service["notifications/latest"] = () => new Promise((r) => (release = r));
    const pending = ses.fetchNotifications();
    be.methods.Login = () => ({ token: "tok-2", email: "demo@example.com", legacy_success: true });
    await ses.signIn();
    release({ success: true, items: [{ id: 1, level: "critical" }], latest_id: 1 });
    await pending;
    expect(ses.s.notifications).toEqual([]);
    expect(named(be, "LegacyApp.ShowDesktopNotification")).toHaveLength(0);

    delete be.service["notifications/latest"];
    await ses.fetchNotifications();
    const traced = named(be, "App.Trace").map((a) => JSON.parse(a[1] as string).action);
    expect(traced).toContain("notifications.fetch.failed");
  });
});

describe("toolbar notice and route log polls", () => {
  function manual() {
    const timers = new ManualTimers();
    let t = 0;
    const c: Clock = { setInterval: () => 0, clearInterval: () => {}, setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, now: () => t };
    const listeners: { name: string; f: (e?: unknown) => void }[] = [];
    const add = (name: string, f: (e: unknown) => void) => void listeners.push({ name, f });
    const remove = (name: string, f: (e: unknown) => void) => void listeners.splice(listeners.findIndex((l) => l.name === name && l.f === f) >>> 0, 1);
    const doc = { visibilityState: "visible", addEventListener: (n: string, f: () => void) => add("doc:" + n, f), removeEventListener: (n: string, f: () => void) => remove("doc:" + n, f) };
    const win = { addEventListener: add, removeEventListener: remove, document: doc };
    const emit = (name: string) => listeners.filter((l) => l.name === name).forEach((l) => l.f());
    return { timers, c, win, listeners, emit, advance: (ms: number) => (t += ms) };
  }

  it("treats a missing notice method as a failure, asks again after 30 s or on return, and 180 s after an answer", async () => {
    const m = manual();
    const be = backEnd();
    const ses = createSession({ call: be.call, storage: new Store(), clock: m.c, defaultRoots: ["https://api.velmora.test"] });
    const asks = () => be.calls.filter((c) => c.method === "LegacyApp.WebBackendNotice").length;
    await ses.start(m.win);
    await settle();
    expect(asks()).toBe(1);
    expect(ses.s.notice).toBe("");
    expect(m.timers.delays()).toContain(30_000);

    m.advance(2_000);
    m.emit("focus");
    await settle();
    expect(asks()).toBe(1); // too soon after the last fetch began

    be.methods.WebBackendNotice = (root) => ({ success: root === "https://api.velmora.test", content: "  今晚维护  " });
    m.advance(1_000);
    m.emit("doc:visibilitychange");
    await settle();
    expect(asks()).toBe(2);
    expect(ses.s.notice).toBe("今晚维护");
    expect(m.timers.delays().filter((d) => d === 30_000 || d === 180_000)).toEqual([180_000]);

    be.methods.WebBackendNotice = () => ({ success: false, content: "不显示" });
    m.timers.fire(180_000);
    await settle();
    expect(ses.s.notice).toBe("今晚维护");
    expect(m.timers.delays()).toContain(30_000);

    ses.stop();
    expect(m.timers.delays()).toEqual([]);
    expect(m.listeners).toEqual([]);
  });

  it.each([
    ["a missing method", undefined, [], "路由日志读取失败：未知的调用：App.RouteLogs"],
    ["rows", () => [{ index: 1, root: "a.test", decision: "proxy" }], [{ index: 1, root: "a.test", decision: "proxy" }], ""],
    ["not an array", () => ({ rows: 1 }), [], ""],
  ])("route log with %s keeps polling every 2 s", async (_name, handler, rows, error) => {
    const m = manual();
    const be = backEnd();
    if (handler) be.methods.RouteLogs = handler;
    const ses = createSession({ call: be.call, storage: new Store(), clock: m.c, defaultRoots: ["https://api.velmora.test"] });
    await ses.start(m.win);
    await settle();
    expect(ses.s.routeRows).toEqual(rows);
    expect(ses.s.routeError).toBe(error);
    const reads = () => be.calls.filter((c) => c.method === "App.RouteLogs").length;
    const before = reads();
    expect(m.timers.delays().filter((d) => d === 2000)).toHaveLength(1);
    m.timers.fire(2000);
    await settle();
    expect(reads()).toBe(before + 1);
    expect(m.timers.delays().filter((d) => d === 2000)).toHaveLength(1);
    ses.stop();
  });
});
