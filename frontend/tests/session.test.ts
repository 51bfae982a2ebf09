import { describe, expect, it } from "vitest";
import { createSession, EXPIRED_TEXT, siteBalanceText } from "../src/lib/session";
import type { Clock } from "../src/lib/session";
import { createPanel } from "../src/lib/panel";
import { reservedPrice } from "../src/lib/price";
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

  it.each([
    ["a wrong password", "HTTP 401: 邮箱或密码错误", "邮箱或密码错误"],
    ["a closed account", "HTTP 403: 账号已停用", "账号已停用"],
  ])("stops at %s: the other roots would say the same, and the text is the service's own", async (_name, thrown, shown) => {
    const { be, ses } = session();
    be.methods.Login = () => {
      throw new Error(thrown);
    };
    ses.s.account = "demo@example.com";
    ses.s.password = "pw";
    await ses.signIn();
    expect(be.calls.filter((c) => c.method === "App.Login")).toHaveLength(1);
    expect(ses.s.message).toBe("登录失败: " + shown);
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

describe("copying the subscription", () => {
  it.each([
    ["the page's clipboard took it", true, "新服订阅已复制", ["https://api2.velmora.test/sub/abc"]],
    ["the browser refused", false, "复制失败：浏览器未允许写入剪贴板", []],
  ])("in a browser, says copied only when %s", async (_name, allowed, said, written) => {
    const be = backEnd();
    be.service.state = () => ({ ...baseState, subscription: "/sub/abc" });
    be.methods.Copy = () => undefined;
    const clip: string[] = [];
    const storage = new Store();
    const ses = createSession({
      call: be.call,
      storage,
      clock,
      defaultRoots: ["https://api.velmora.test"],
      clipboard: async (t) => {
        if (!allowed) throw new Error("NotAllowedError");
        clip.push(t);
      },
    });
    ses.s.account = "a";
    ses.s.password = "b";
    await ses.signIn();
    await ses.copySubscription();
    expect(clip).toEqual(written);
    expect(allowed ? ses.s.message : ses.s.connectionError).toBe(said);
    if (!allowed) expect(ses.s.message).not.toBe("新服订阅已复制");
  });
});

describe("service call", () => {
  it("an expiry while connected is said on the line, and signing in again keeps the connection", async () => {
    const { be, ses } = session();
    let running = false;
    be.methods.Connect = () => ((running = true), "已连接");
    be.methods.Status = () => ({ running });
    ses.s.account = "demo@example.com";
    ses.s.password = "pw";
    await ses.signIn();
    await ses.connect();
    expect(ses.s.message).toBe("已连接新服");
    be.service.state = () => {
      throw new Error("HTTP 401: 登录已过期");
    };
    await ses.loadState().catch(() => {});
    expect([ses.s.message, ses.s.messageKind, ses.s.state?.session_expired]).toEqual([EXPIRED_TEXT, "error", true]);

    be.service.state = () => baseState;
    be.methods.Login = () => ({ token: "tok-2", email: "demo@example.com", legacy_success: true });
    await ses.signInAgain();
    expect(be.calls.filter((c) => c.method === "App.Login").at(-1)?.args).toEqual(["demo@example.com", "pw"]);
    expect(be.calls.some((c) => c.method === "App.Disconnect")).toBe(false);
    expect([ses.s.connected, ses.s.signedIn, ses.s.state?.session_expired, ses.s.connectionError]).toEqual([true, true, undefined, ""]);
    expect(be.calls.filter((c) => c.method === "App.Request").at(-1)?.args.at(-1)).toBe("tok-2");
  });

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

/** A signed-in session with its panel; `answer` is what the in-page question answers. */
async function signedIn(answer = true) {
  const { be, ses, storage } = session();
  ses.s.account = "a";
  ses.s.password = "b";
  await ses.signIn();
  const keys: string[] = [];
  const asked: [string, string][] = [];
  const recharges: number[] = [];
  const panel = createPanel(ses, {
    on: () => () => {},
    confirm: async (text, ok) => (asked.push([text, ok]), answer),
    uuid: () => {
      const k = uuid();
      keys.push(k);
      return k;
    },
    sleep: async () => {},
    showRoutes: () => {},
    saveDiagnostics: async () => "/tmp/Velmora-diagnostic.txt",
    openRecharge: () => recharges.push(1),
  });
  return { be, ses, panel, keys, asked, storage, recharges };
}

describe("purchase", () => {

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

  it.each([
    ["flex", 24, { flex_rate: 30_000, flex_billing: "elapsed" }],
    ["reserved", 24, { amount: 700_000 }],
  ])("buys a changed %s quote on the next click, at the price then shown", async (mode, hours, over) => {
    const { be, panel } = await signedIn();
    const orders: unknown[] = [];
    // The service quotes its new price every time; the state's table stays as it was.
    be.service.quote = (b) => ({ id: "q" + orders.length, mode: (b as { mode: string }).mode, hours, ...over });
    be.service.orders = (b) => (orders.push(b), { entitlement: { id: "e1" } });
    panel.openPurchase();
    if (mode === "reserved") panel.setMode("reserved");
    panel.setHours(hours);
    await panel.openOrder();
    expect([orders.length, panel.p.message]).toEqual([0, "价格或计费规则已更新，请核对后重新点击开通。"]);
    const shown = panel.offer();
    expect(shown.quoted).toBe(true);
    await panel.openOrder();
    expect(orders).toHaveLength(1);
    expect(panel.p.message).not.toContain("价格或计费规则已更新");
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

describe("what the user is told about the connection", () => {
  const active = { ...baseState, entitlement: { id: "e1", state: "active", mode: "flex" } };

  /** Signed in with an active entitlement and connected to 香港. */
  async function connected() {
    const t = await signedIn();
    const status = { running: true, lease: 2_000_000_000, node: "香港" } as Record<string, unknown>;
    t.be.service.state = () => active;
    t.be.methods.Connect = () => "已连接";
    t.be.methods.Status = () => status;
    await t.ses.connect();
    expect(t.ses.s.message).toBe("已连接新服");
    return { ...t, status };
  }
  const poll = async (ses: Awaited<ReturnType<typeof connected>>["ses"]) => {
    await ses.legacy("GetStatus");
    await settle();
  };

  it.each([
    ["the lease ran out", { lease: 0 }, () => active, "连接已断开：租约已结束，请点击连接重新连接。"],
    ["the core exited", {}, () => active, "连接已断开：新服核心已退出，请点击连接重新连接。"],
    ["the usage time ended", { lease: 0 }, () => ({ ...active, entitlement: { id: "e1", state: "expired" } }), "连接已断开：使用时间已结束，请点击开通重新选择使用方式。"],
    ["the sign-in was revoked", { lease: 0 }, () => { throw new Error("HTTP 401: 登录已过期"); }, "连接已断开：新服登录已过期，请在账号区退出后重新登录。"],
  ])("an end nobody asked for says why: %s", async (_name, status, state, text) => {
    const { be, ses, panel, status: st } = await connected();
    Object.assign(st, { running: false }, status);
    be.service.state = state;
    await poll(ses);
    expect(ses.s.connected).toBe(false);
    expect(ses.s.message).toBe(text);
    expect(ses.s.messageKind).toBe("error");
    expect(panel.row()?.text).toBe(text);
    // Later loads that meet the same 401 leave the fuller text standing.
    await ses.loadState().catch(() => {});
    expect(panel.row()?.text).toBe(text);
  });

  it("a disconnect click says so; a failed reconnect replaces the connected message", async () => {
    const { be, ses, panel, status } = await connected();
    panel.disconnectClick();
    be.methods.Disconnect = () => ((status.running = false), "已断开");
    await settle();
    expect(ses.s.message).toBe("已断开连接");
    expect(panel.row()).toBeNull();

    status.running = true;
    await ses.connect();
    // The reconnect's own stop ended the old line, then the new one failed.
    be.methods.Connect = () => {
      status.running = false;
      throw new Error("新服核心配置检查失败");
    };
    await ses.connect().catch(() => {});
    expect(ses.s.connected).toBe(false);
    expect(ses.s.message).toBe("连接失败：新服核心配置检查失败");
  });

  it("drops a status answer asked for before a disconnect", async () => {
    const { be, ses, status } = await connected();
    let answer!: (v: unknown) => void;
    be.methods.Status = () => new Promise((r) => (answer = r));
    const stale = ses.legacy("GetStatus");
    be.methods.Status = () => ({ running: false });
    await ses.disconnectNow();
    answer({ ...status });
    await stale;
    expect(ses.s.connected).toBe(false);
    expect(ses.s.message).toBe("已断开连接");
  });

  it("shows the newest of the panel's note and the connection error", async () => {
    const { be, ses, panel } = await signedIn();
    be.service.state = () => active;
    await ses.loadState();
    be.service["sni/select"] = () => ({});
    await panel.selectSni("cdn.example");
    expect(panel.row()).toMatchObject({ text: "伪装域名已保存，下次连接生效", kind: "success" });
    be.methods.Connect = () => {
      throw new Error("HTTP 503: 节点配置暂不可用");
    };
    panel.connectClick();
    await settle();
    expect(panel.row()).toMatchObject({ text: "节点配置暂不可用，请选择其他线路后重试", kind: "error" });
    // A 401 of a later call is newer still.
    be.service.state = () => {
      throw new Error("HTTP 401: x");
    };
    await ses.loadState().catch(() => {});
    expect(panel.row()?.text).toBe(EXPIRED_TEXT);
    // The user's next action in the panel owns the row: what came before does not come back.
    panel.connectClick();
    expect(panel.row()).toBeNull();
  });

  it("a slow connect replaces the old 已断开连接 on the line and can be given up", async () => {
    const { be, ses, panel } = await signedIn();
    be.service.state = () => active;
    await ses.loadState();
    let running = false;
    be.methods.Status = () => ({ running });
    be.methods.Connect = () => ((running = true), "已连接");
    await ses.connect();
    await ses.disconnectNow();
    running = false;
    expect(ses.s.message).toBe("已断开连接");
    let finish!: () => void;
    // The back end ends the connect the disconnect overtook.
    be.methods.Connect = () => new Promise<string>((_r, reject) => (finish = () => reject(new Error("连接已取消"))));
    be.methods.Disconnect = () => ((running = false), "已断开");
    panel.connectClick();
    await settle();
    expect([ses.s.connectBusy, ses.s.message]).toEqual([true, "正在连接…"]);
    panel.cancelConnect();
    await settle();
    expect(be.calls.filter((c) => c.method === "App.Disconnect")).toHaveLength(2);
    finish();
    await settle();
    expect([ses.s.connected, ses.s.message, panel.row()]).toEqual([false, "已取消连接", null]);
  });

  it("holds back what would stop a running connect", async () => {
    const { be, ses, panel } = await signedIn();
    let done!: () => void;
    be.methods.Connect = () => new Promise<void>((r) => (done = r));
    const running = ses.connect();
    expect(panel.holdReason()).toBe("正在连接，请稍候");
    done();
    await running;
    expect(panel.holdReason()).toBe("");
  });
});

describe("sign-in and sign-out", () => {
  it("says what it does from the first moment, while the domain list is still out", async () => {
    const { be, ses } = session();
    let lists!: (v: unknown) => void;
    be.methods.FetchRemoteDomainList = () => new Promise((r) => (lists = r));
    ses.s.message = "旧消息";
    ses.s.account = "a";
    ses.s.password = "b";
    const signing = ses.signIn();
    expect(ses.s.signingIn).toBe(true);
    expect(ses.s.message).toBe("正在获取可用域名…");
    lists({ domains: [] });
    await signing;
    expect(ses.s.message).toMatch(/^登录成功，当前域名：/);
  });

  it("keeps the account-site warning of the login visible after it", async () => {
    const { be, ses } = session();
    be.methods.Login = () => ({ token: "t", legacy_success: false, legacy_message: "站点维护" });
    ses.s.account = "a";
    ses.s.password = "b";
    await ses.signIn();
    expect(ses.s.signedIn).toBe(true);
    expect(ses.s.message).toBe("新服已登录，原账户账单/客服会话暂不可用：站点维护");
  });

  it.each([
    ["a refused remembered password", "pw", "自动登录失败: 失败3"],
    ["no remembered password", null, "登录已失效，请重新登录"],
  ])("a start with %s shows the form, not a screen without a session", async (_name, password, text) => {
    const storage = new Store();
    storage.setItem("vlm_account", "demo@example.com");
    storage.setItem("vlm_token", "1");
    if (password) storage.setItem("vlm_password", "sealed:P(" + password + ")");
    const be = backEnd();
    be.methods.WebClientConfig = () => ({ success: true, domains: [] });
    let n = 0;
    const seen: string[] = [];
    be.methods.Login = () => {
      seen.push(ses.s.message, String(ses.s.autoSigningIn));
      throw new Error(`失败${++n}`);
    };
    const { ses } = session(be, storage);
    await ses.start();
    if (password) expect(seen.slice(0, 2)).toEqual(["正在自动登录…", "true"]);
    expect(ses.s.signedIn).toBe(false);
    expect(ses.s.autoSigningIn).toBe(false);
    expect(ses.s.message).toBe(text);
    expect(ses.s.messageKind).toBe(password ? "error" : "info");
    expect(ses.s.password).toBe(password ?? "");
    expect(storage.getItem("vlm_token")).toBeNull();
    ses.stop();
  });

  it.each([
    ["a failed state load", { state: "HTTP 500: 服务错误" }, "刷新失败：服务错误"],
    ["a failed balance", { balance: "余额服务不可用" }, "已刷新，余额读取失败：余额服务不可用"],
    ["nothing failing", {}, "已刷新"],
  ])("the refresh button with %s says what happened", async (_name, fail: { state?: string; balance?: string }, text) => {
    const { be, ses } = await signedIn();
    if (fail.state) {
      be.service.state = () => {
        throw new Error(fail.state);
      };
    }
    be.methods.WebBalance = () => (fail.balance ? { success: false, message: fail.balance } : { success: true, balance: { amount: "1" } });
    await ses.refresh();
    expect(ses.s.message).toBe(text);
  });

  it("says when the site cannot be opened", async () => {
    const { be, ses } = session();
    be.methods.WebOpenSite = () => ({ success: false, message: "地址为空" });
    await ses.openSite();
    expect(ses.s.message).toBe("打开网站失败：地址为空");
    expect(ses.s.messageKind).toBe("error");
  });

  it("forgets the session's order, quote, choices and results at sign-out", async () => {
    const { be, ses, panel } = await signedIn();
    be.service.quote = (b) => ({ id: "q1", mode: "reserved", hours: (b as { hours: number }).hours, amount: 1, fx: null });
    be.service.orders = () => {
      throw new Error("HTTP 500: 服务错误");
    };
    be.service.logout = () => ({});
    panel.openPurchase();
    panel.setMode("reserved");
    panel.setHours(72);
    await panel.openOrder(); // the quote differs: shown
    expect(panel.p.shownQuote).not.toBeNull();
    be.service.quote = () => ({ id: "q2", mode: "reserved", hours: 72, amount: reservedPrice(price, 72) });
    await panel.openOrder(); // the quote is the table's price again: unknown outcome
    expect(panel.openLabel()).toBe("重试原申请");
    panel.p.test.results = { hk: { node_id: "hk", ok: true, duration_ms: 5 } };
    ses.s.selectedNode = "jp";
    ses.s.protocol = "hysteria2";

    await ses.signOut();
    expect(panel.p.pending).toBeNull();
    expect(panel.p.shownQuote).toBeNull();
    expect([panel.p.purchaseMode, panel.p.hours, panel.p.dialog, panel.p.message]).toEqual(["flex", 24, "", ""]);
    expect(panel.p.test.results).toEqual({});
    expect([ses.s.selectedNode, ses.s.protocol, ses.s.connectionError]).toEqual(["", "reality", ""]);
    expect(ses.s.message).toBe("已退出网站登录");

    // A quote of the old session answering after the sign-out leaves nothing behind.
    let late!: (v: unknown) => void;
    be.service.quote = () => new Promise((r) => (late = r));
    ses.s.password = "b";
    await ses.signIn();
    panel.openPurchase();
    const ordering = panel.openOrder();
    await settle();
    await ses.signOut();
    late({ id: "q3", mode: "flex", hours: 24, flex_rate: 30_000, flex_billing: "hourly_prepaid" });
    await ordering;
    expect(panel.p.pending).toBeNull();
    expect(panel.p.message).toBe("");
  });
});

describe("purchase and billing texts", () => {
  it("shows a changed quote's price and buys it on the next click; a quote back at the table's price is bought too", async () => {
    const { be, ses, panel } = await signedIn();
    let rate = 31_000;
    be.service.quote = () => ({ id: "q" + rate, mode: "flex", hours: 24, flex_rate: rate, flex_billing: "hourly_prepaid" });
    const orders: unknown[] = [];
    be.service.orders = (b) => (orders.push(b), { entitlement: { id: "e1" } });
    panel.openPurchase();
    expect(panel.offer()).toMatchObject({ amount: 30_000, quoted: false });
    await panel.openOrder();
    expect(orders).toHaveLength(0);
    expect(panel.offer()).toMatchObject({ amount: 31_000, quoted: true });
    // The state's table never follows the quote: the price shown is what the click buys.
    await panel.openOrder();
    expect(orders).toEqual([expect.objectContaining({ quote_id: "q31000" })]);

    // The quote went back to the table's price while another one was shown: ordered as well.
    orders.length = 0;
    panel.openPurchase();
    await panel.openOrder();
    expect(orders).toHaveLength(0);
    rate = 30_000;
    await panel.openOrder();
    expect(orders).toEqual([expect.objectContaining({ quote_id: "q30000" })]);
    // A third price, neither shown nor in the table, is shown first.
    orders.length = 0;
    panel.openPurchase();
    rate = 31_000;
    await panel.openOrder();
    rate = 32_000;
    await panel.openOrder();
    expect([orders.length, panel.offer().amount]).toEqual([0, 32_000]);
    await settle();

    // The state's table took the new price: a quote at it is ordered at once.
    orders.length = 0;
    rate = 33_000;
    be.service.state = () => ({ ...baseState, price: { ...price, flex: 33_000 } });
    await ses.loadState();
    panel.openPurchase();
    await panel.openOrder();
    expect(orders).toEqual([expect.objectContaining({ quote_id: "q33000" })]);
    expect(panel.p.message).not.toContain("价格或计费规则已更新");
  });

  it.each([
    [true, 1],
    [false, 0],
  ])("stopping billing asks in the page (answer %s → %s stop requests)", async (yes, stops) => {
    const { be, ses, panel, asked } = await signedIn(yes);
    be.service.state = () => ({ ...baseState, entitlement: { id: "e1", state: "active", mode: "flex", billing_unit: "hourly_prepaid" } });
    await ses.loadState();
    let n = 0;
    be.service.stop = () => (n++, {});
    await panel.stopBilling();
    expect(asked).toEqual([["停止自由计时并撤销新服授权？已预付的当前小时不退款。", "停止计费"]]);
    expect(n).toBe(stops);
  });
});
