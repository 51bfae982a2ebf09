// A scripted back end and a session on it, signed in, with timers the test fires by hand.
import { createSession } from "../src/lib/session";
import type { Clock } from "../src/lib/session";
import { ManualTimers, settle } from "./helpers";

type Handler = (...args: unknown[]) => unknown;

export class Store {
  m = new Map<string, string>();
  getItem = (k: string) => this.m.get(k) ?? null;
  setItem = (k: string, v: string) => void this.m.set(k, v);
  removeItem = (k: string) => void this.m.delete(k);
}

export const readyState = {
  nodes: [{ id: "hk", name: "香港", status: "ready", authorized: true, fee_type: "included" }],
  entitlement: { id: "e1", state: "active", mode: "flex" },
};

export function backEnd() {
  const status = { running: false, node: "香港", lease: 2_000_000_000 };
  const local = { mode: "rule_v4", proxy_all_apps: false, proxy_domains: "", direct_domains: "" };
  const methods: Record<string, Handler> = {
    Login: () => ({ token: "tok-1", email: "demo@example.com", legacy_success: true }),
    Status: () => ({ ...status }),
    Connect: () => {
      status.running = true;
      return "已连接";
    },
    Disconnect: () => {
      status.running = false;
      return "已断开";
    },
    Request: (path) => JSON.stringify(path === "state" ? readyState : {}),
    ProtectSecret: (t) => "P(" + t + ")",
    FetchRemoteDomainList: () => ({ domains: [] }),
    LoadState: () => ({ ...local }),
    RouteLogs: () => [],
    SetProxyAllApps: (on) => ({ ...local, proxy_all_apps: (local.proxy_all_apps = on as boolean) }),
    SetRoutingMode: (mode) => {
      if (mode !== "rule_v4" && mode !== "global") throw new Error("unknown routing mode: " + String(mode));
      return { ...local, mode: (local.mode = mode) };
    },
    SaveRuleTexts: (p, d) => ({ ...local, proxy_domains: (local.proxy_domains = p as string), direct_domains: (local.direct_domains = d as string) }),
    SetDomainRoute: (root, target) => {
      const drop = (text: string) => text.split("\n").filter((l) => l && l !== root);
      const proxy = drop(local.proxy_domains);
      const direct = drop(local.direct_domains);
      (target === "proxy" ? proxy : direct).push(root as string);
      local.proxy_domains = proxy.join("\n");
      local.direct_domains = direct.join("\n");
      return { ...local };
    },
    CheckConnectivity: () =>
      status.running
        ? { running: true, healthy: true, summary: "已连接,网络正常", mode: "系统代理模式", checks: [{ name: "核心进程", ok: true, level: "ok", message: "sing-box 正在运行" }] }
        : { running: false, healthy: false, summary: "未连接", mode: "系统代理模式", checks: [{ name: "核心进程", ok: false, level: "error", message: "sing-box 未运行", advice: "请重新连接线路" }] },
    Trace: () => null,
  };
  return { ...recorder(methods), methods, status, local };
}

/** Calls answered by method name and kept in order; an unknown method fails as the bridge does. */
export function recorder(methods: Record<string, Handler>) {
  const calls: { method: string; args: unknown[] }[] = [];
  const call = async <T,>(object: string, method: string, ...args: unknown[]): Promise<T> => {
    calls.push({ method: `${object}.${method}`, args });
    const h = methods[method];
    if (!h) throw new Error(`未知的调用：${object}.${method}`);
    return (await h(...args)) as T;
  };
  const named = (m: string) => calls.filter((c) => c.method === m).map((c) => c.args);
  return { calls, named, call: call as never };
}

/** A started session, signed in; `poll()` runs one status poll as the 2 s timer would. */
export async function started(be = backEnd()) {
  const timers = new ManualTimers();
  const intervals: { fn: () => void; ms: number }[] = [];
  const clock: Clock = {
    setInterval: (fn, ms) => intervals.push({ fn, ms }),
    clearInterval: () => {},
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
    now: () => 0,
  };
  const ses = createSession({ call: be.call, storage: new Store(), clock, defaultRoots: ["https://api.velmora.test"] });
  const hooks = { ses, be, timers };
  /** Runs every interval timer of the given period once, as if that time had passed. */
  const tick = async (ms: number) => {
    for (const i of intervals) if (i.ms === ms) i.fn();
    await settle();
  };
  const poll = () => tick(2000);
  const start = async () => {
    await ses.start();
    ses.s.account = "demo@example.com";
    ses.s.password = "pw";
    await ses.signIn();
    await settle();
  };
  return { ...hooks, poll, tick, start };
}
