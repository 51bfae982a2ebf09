// The connection panel's own state and flows: panel operations, node choice
// and node test, protocol and SNI, purchase with quote-then-order, automatic
// connect, stop of billing, the one-second tick and one-click repair.

import { reactive } from "vue";
import { connectable, entitlementHeld, entitlementUsable, fastest, isPaid, nodesOf, sessionExpired } from "./account";
import type { NodeTestResult, ServiceNode } from "./account";
import { errorText, stripHttpPrefix } from "./format";
import type { Fx } from "./format";
import { clampHours, flexBilling, priceReady, reservedPrice } from "./price";
import { runRepair } from "./repair";
import type { Protocol } from "./repair";
import type { Session } from "./session";

export type Dialog = "" | "nodes" | "settings" | "purchase";
export type PurchaseMode = "flex" | "reserved";

export interface SniOption {
  sni: string;
  group?: string;
  label?: string;
}

export interface Quote {
  id?: string;
  mode?: string;
  hours?: number;
  amount?: number;
  flex_rate?: number;
  flex_billing?: string;
  fx?: Fx | null;
}

interface PendingOrder {
  mode: PurchaseMode;
  hours: number;
  payload: { quote_id: string; request_key: string; billing_unit: string };
}

export interface PanelDeps {
  on(name: string, handler: (data: unknown) => void): () => void;
  confirm(text: string): boolean;
  uuid(): string;
  sleep(ms: number): Promise<void>;
  /** The routes page, owned by the shell. */
  showRoutes(): void;
  /** Local diagnostics save, owned by the shell. */
  saveDiagnostics(): Promise<void>;
}

/** Options grouped by `group`, groups in order of first appearance. */
export function groupSnis(options: readonly SniOption[]): { group: string; items: { sni: string; text: string }[] }[] {
  const out: { group: string; items: { sni: string; text: string }[] }[] = [];
  for (const o of options) {
    if (!o || typeof o.sni !== "string" || !o.sni) continue;
    const group = o.group || "其他";
    let g = out.find((x) => x.group === group);
    if (!g) out.push((g = { group, items: [] }));
    g.items.push({ sni: o.sni, text: o.label ? `${o.label} · ${o.sni}` : o.sni });
  }
  return out;
}

export function createPanel(session: Session, deps: PanelDeps) {
  const ss = session.s;
  const p = reactive({
    message: "",
    busy: false,
    generation: 0,
    dialog: "" as Dialog,
    test: { running: false, candidates: [] as string[], results: {} as Record<string, NodeTestResult>, at: 0 },
    sniOptions: [] as SniOption[],
    sniCurrent: "",
    sniLoaded: false,
    purchaseMode: "flex" as PurchaseMode,
    hours: 24 as number | "",
    shownQuote: null as Quote | null,
    pending: null as PendingOrder | null,
    orderStep: "",
    armed: false,
    awaitedId: "",
    stopping: false,
    repairing: false,
    repairCancel: false,
    progress: "",
  });

  let autoRunning = false;
  let serverNote: { server: number; mono: number } | null = null;
  let lastArmedRefresh = -Infinity;
  let lastEntitlementRefresh = -Infinity;
  let entitlementRefreshing = false;
  let lastNodesRefresh = -Infinity;
  let lastPriceRequest = -Infinity;
  let tickHandle: unknown = null;
  // Bumped every second so time-based texts on screen follow the clock.
  const clockTick = reactive({ value: 0 });
  const now = () => Date.now() / 1000;
  const mono = () => performance.now() / 1000;

  // ---- helpers --------------------------------------------------------

  const nodes = () => nodesOf(ss.state);
  const usable = () => entitlementUsable(ss.state);
  const expired = () => sessionExpired(ss.state);

  function serverNow(): number {
    return serverNote ? serverNote.server + (mono() - serverNote.mono) : now();
  }

  function noteServerTime(): void {
    const t = ss.state?.server_time;
    if (typeof t === "number" && Number.isFinite(t)) serverNote = { server: t, mono: mono() };
  }

  async function runOp(fn: () => Promise<void>): Promise<void> {
    if (p.busy) return;
    p.busy = true;
    p.message = "";
    try {
      await fn();
    } catch (err) {
      p.message = stripHttpPrefix(errorText(err));
    } finally {
      p.busy = false;
    }
  }

  // ---- connect and disconnect ------------------------------------------

  function connectClick(): void {
    session.trace("connect.click", { node_id: ss.selectedNode, protocol: ss.protocol });
    p.armed = false;
    p.generation++;
    if (!usable()) {
      if (!entitlementHeld(ss.state)) openPurchase();
      return;
    }
    session.connect().catch(() => {});
  }

  function disconnectClick(): void {
    session.trace("disconnect.click");
    p.armed = false;
    p.generation++;
    session.disconnectNow().catch((err) => (p.message = stripHttpPrefix(errorText(err))));
  }

  function mainButton(): void {
    if (ss.connected) disconnectClick();
    else connectClick();
  }

  // ---- nodes ------------------------------------------------------------

  function chooseNode(id: string, byClick: boolean): void {
    if (id === ss.selectedNode || ss.connectBusy || p.busy) return;
    p.armed = false;
    p.generation++;
    session.trace("node.select", { node_id: id });
    ss.selectedNode = id;
    if (!ss.connected) return;
    void runOp(async () => {
      session.trace("node.auto_reconnect", { node_id: id });
      await session.connect();
      p.message = "线路已切换并重新连接";
      if (byClick && p.dialog === "nodes" && ss.selectedNode === id) p.dialog = "";
    });
  }

  async function refreshNodes(): Promise<void> {
    lastNodesRefresh = mono();
    try {
      await session.loadState();
    } catch {
      p.message = "线路状态刷新失败，请稍后重试。";
      session.trace("nodes.refresh.failed");
    }
  }

  function openNodes(): void {
    session.trace("modal.nodes.open");
    p.dialog = "nodes";
    void refreshNodes();
  }

  async function testNodes(): Promise<void> {
    if (p.test.running) return;
    const candidates = nodes().filter((n) => connectable(ss.state, n)).map((n) => n.id);
    if (candidates.length === 0) {
      p.message = "暂无有效授权线路";
      return;
    }
    p.test.results = {};
    p.test.candidates = candidates;
    p.test.running = true;
    const gen = p.generation;
    const off = deps.on("pro:node-test", (data) => {
      const r = data as NodeTestResult | null;
      if (r && typeof r.node_id === "string" && candidates.includes(r.node_id)) p.test.results = { ...p.test.results, [r.node_id]: r };
    });
    try {
      const list = await session.backend.testNodes(ss.protocol, candidates);
      const results: Record<string, NodeTestResult> = {};
      for (const r of list) if (r && typeof r.node_id === "string") results[r.node_id] = r;
      p.test.results = results;
      const best = fastest(list);
      if (!best) p.message = "线路均不可达，已保留原线路";
      else if (gen === p.generation) chooseNode(best, false);
    } catch (err) {
      p.message = stripHttpPrefix(errorText(err));
    } finally {
      off();
      p.test.running = false;
      p.test.at = mono();
    }
  }

  // ---- protocol and SNI -------------------------------------------------

  async function loadSni(): Promise<void> {
    p.sniOptions = [];
    p.sniLoaded = false;
    const id = ss.selectedNode;
    await runOp(async () => {
      const ans = await session.serviceCall<{ options?: SniOption[]; current?: string }>("sni/options", "POST", { node_id: id });
      p.sniOptions = Array.isArray(ans.options) ? ans.options : [];
      p.sniCurrent = typeof ans.current === "string" ? ans.current : "";
      p.sniLoaded = true;
    });
  }

  function openSettings(): void {
    session.trace("modal.settings.open", { node_id: ss.selectedNode, protocol: ss.protocol });
    p.dialog = "settings";
    p.sniOptions = [];
    p.sniLoaded = false;
    if (ss.protocol === "reality") void loadSni();
  }

  async function setProtocol(protocol: Protocol): Promise<void> {
    if (protocol === ss.protocol || p.busy || ss.connectBusy) return;
    session.trace("protocol.select", { protocol });
    ss.protocol = protocol;
    p.sniOptions = [];
    p.sniLoaded = false;
    if (ss.connected) {
      await runOp(async () => {
        session.trace("protocol.auto_reconnect", { protocol });
        await session.connect();
        p.message = "协议已切换并重新连接";
      });
    }
    if (protocol === "reality") openSettings();
  }

  async function selectSni(sni: string): Promise<void> {
    const id = ss.selectedNode;
    session.trace("sni.save", { node_id: id });
    await runOp(async () => {
      await session.serviceCall("sni/select", "POST", { node_id: id, sni });
      p.sniCurrent = sni;
      if (ss.connected) {
        session.trace("sni.auto_reconnect", { node_id: id });
        await session.connect();
        p.message = "伪装域名已更换并重新连接";
      } else {
        p.message = "伪装域名已保存，下次连接生效";
      }
    });
  }

  async function uploadDiagnostics(): Promise<void> {
    await runOp(async () => {
      const ans = await session.backend.upload();
      let text = `诊断日志已上传，客服可在后台查看（编号 ${String(ans?.id ?? "").slice(0, 8)}）`;
      if (ans?.path) text += "；本地副本：" + ans.path;
      p.message = text;
    });
  }

  function applyAndReconnect(): void {
    p.dialog = "";
    connectClick();
  }

  // ---- purchase ---------------------------------------------------------

  function openPurchase(): void {
    session.trace("modal.purchase.open");
    p.shownQuote = null;
    p.armed = true;
    p.dialog = "purchase";
  }

  function closeDialog(): void {
    if (p.orderStep) return;
    p.dialog = "";
  }

  function setMode(mode: PurchaseMode): void {
    if (p.busy || p.orderStep || mode === p.purchaseMode) return;
    p.purchaseMode = mode;
    p.shownQuote = null;
    session.trace("purchase.mode", { stage: mode });
  }

  function setHours(v: unknown): void {
    if (p.busy || p.orderStep) return;
    p.hours = clampHours(v);
    p.shownQuote = null;
  }

  function fx(): Fx | null {
    return p.shownQuote?.fx ?? ss.state?.price?.fx ?? null;
  }

  function openLabel(): string {
    if (p.busy || p.orderStep) return "正在处理…";
    if (p.pending) return "重试原申请";
    return priceReady(ss.state?.price) ? "直接开通" : "正在加载价格…";
  }

  async function openOrder(): Promise<void> {
    const price = ss.state?.price;
    if (!priceReady(price) || p.busy || p.orderStep) return;
    const mode = p.purchaseMode;
    session.trace("order.direct_open", { stage: mode, hours: p.hours });
    p.orderStep = p.pending ? "正在确认上次申请…" : "正在确认价格…";
    try {
      await runOp(async () => {
        const h = clampHours(p.hours);
        const pend = p.pending;
        if (pend && (pend.mode !== mode || pend.hours !== (mode === "reserved" ? h : 0))) {
          p.purchaseMode = pend.mode;
          p.hours = pend.hours || 24;
          p.message = "上次申请结果尚未确认，已恢复原选择，请再次点击重试原申请。";
          return;
        }
        if (!pend) {
          const expected = mode === "flex" ? price.flex : reservedPrice(price, h);
          const q = await session.serviceCall<Quote>("quote", "POST", { mode, hours: h });
          const quoted = mode === "flex" ? q.flex_rate : q.amount;
          if (
            typeof quoted !== "number" ||
            !Number.isFinite(quoted) ||
            quoted <= 0 ||
            !q.id ||
            q.mode !== mode ||
            (mode === "reserved" && q.hours !== h)
          ) {
            throw new Error("价格数据尚未就绪，请稍后重试。");
          }
          if (quoted !== expected || (mode === "flex" && flexBilling(q.flex_billing) !== flexBilling(price.flex_billing))) {
            p.shownQuote = q;
            session.loadState().catch(() => {});
            p.message = "价格或计费规则已更新，请核对后重新点击开通。";
            session.trace("quote.changed");
            return;
          }
          p.pending = {
            mode,
            hours: mode === "reserved" ? h : 0,
            payload: { quote_id: q.id, request_key: deps.uuid(), billing_unit: flexBilling(q.flex_billing) },
          };
        }
        p.orderStep = "正在开通，请稍候…";
        let answer: { entitlement?: { id?: string } | null };
        try {
          answer = await session.serviceCall("orders", "POST", p.pending!.payload);
        } catch (err) {
          const text = errorText(err);
          if (text.includes("HTTP 400:")) {
            p.pending = null;
            throw err;
          }
          throw new Error("暂未确认申请结果，请重试原申请。");
        }
        p.pending = null;
        p.shownQuote = null;
        p.orderStep = "";
        const gen = ++p.generation;
        p.awaitedId = typeof answer?.entitlement?.id === "string" ? answer.entitlement.id : "";
        p.armed = true;
        p.dialog = "";
        p.message = "开通已提交，正在同步授权，完成后自动连接…";
        for (let round = 0; round < 25; round++) {
          if (gen !== p.generation || !p.armed) return;
          await session.loadState().catch(() => {});
          if (await autoConnect()) return;
          const ent = ss.state?.entitlement;
          if (ent && ent.id === p.awaitedId && ["failed", "stopped", "expired"].includes(ent.state ?? "")) {
            p.armed = false;
            p.message = "本次开通未生效或已结束，请查看权益记录";
            return;
          }
          await deps.sleep(1000);
        }
        p.message = "授权仍在同步，完成后会自动连接，请勿重复开通。";
      });
    } finally {
      p.orderStep = "";
    }
  }

  /** True once the awaited entitlement is active and the connect was tried. */
  async function autoConnect(): Promise<boolean> {
    try {
      const ent = ss.state?.entitlement;
      if (!p.armed || autoRunning || expired() || ss.connectBusy || !p.awaitedId) return false;
      if (!ent || ent.id !== p.awaitedId || ent.state !== "active") return false;
      if (ss.connected) {
        p.armed = false;
        return true;
      }
      const ok = nodes().filter((n) => connectable(ss.state, n));
      const target: ServiceNode | undefined = ok.find((n) => n.id === ss.selectedNode) ?? ok.find((n) => !isPaid(n));
      if (!target) return false;
      const gen = p.generation;
      autoRunning = true;
      try {
        ss.selectedNode = target.id;
        if (gen !== p.generation || !p.armed) return false;
        p.armed = false;
        p.message = "权益已生效，正在自动连接…";
        session.trace("order.auto_connect.begin", { node_id: target.id });
        try {
          await session.connect();
          p.message = "已开通并连接";
          session.trace("order.auto_connect.finish", { result: "ok" });
        } catch (err) {
          p.message = "权益已开通，自动连接失败，请点击连接或修复。" + errorText(err);
          session.trace("order.auto_connect.finish", { result: "failed" });
        }
        return true;
      } finally {
        autoRunning = false;
      }
    } catch {
      session.trace("order.auto_connect.failed");
      return false;
    }
  }

  async function stopBilling(): Promise<void> {
    session.trace("entitlement.stop.click");
    const unit = ss.state?.entitlement?.billing_unit;
    const text =
      unit === "hourly_prepaid" ? "停止自由计时并撤销新服授权？已预付的当前小时不退款。" : "停止自由计时并撤销新服授权？";
    if (!deps.confirm(text)) return;
    await runOp(async () => {
      p.generation++;
      p.armed = false;
      try {
        await session.disconnectNow().catch(() => {});
        p.stopping = true;
        await session.serviceCall("stop", "POST", {});
        await session.loadState();
      } catch (err) {
        await session.loadState().catch(() => {});
        throw err;
      }
    });
  }

  /** Whenever the state changes: settle the stop flag and try the automatic connect. */
  function onStateChange(): void {
    noteServerTime();
    const st = ss.state?.entitlement?.state;
    if (p.stopping && (!st || ["stopped", "failed", "expired"].includes(st))) {
      p.stopping = false;
      session.trace("entitlement.stop.settled");
    }
    void autoConnect();
  }

  function tick(): void {
    const t = mono();
    if (p.armed && p.awaitedId && !expired() && t - lastArmedRefresh >= 2) {
      lastArmedRefresh = t;
      session
        .loadState()
        .then(() => autoConnect())
        .catch(() => session.trace("order.auto_refresh.failed"));
    }
    const st = ss.state?.entitlement?.state;
    if ((p.stopping || st === "pending" || st === "stopping") && t - lastEntitlementRefresh >= 2 && !entitlementRefreshing) {
      lastEntitlementRefresh = t;
      entitlementRefreshing = true;
      session
        .loadState()
        .catch(() => session.trace("entitlement.refresh.failed"))
        .finally(() => (entitlementRefreshing = false));
    }
    if (p.dialog === "nodes" && t - lastNodesRefresh >= 3) void refreshNodes();
    if (p.dialog === "purchase" && !priceReady(ss.state?.price) && t - lastPriceRequest >= 4) {
      lastPriceRequest = t;
      session.loadState().catch(() => {});
    }
    clockTick.value++;
  }

  // ---- repair -----------------------------------------------------------

  async function repair(): Promise<void> {
    if (p.busy || p.repairing || !usable()) return;
    p.repairing = true;
    p.repairCancel = false;
    p.progress = "";
    const initialNode = ss.selectedNode;
    const initialProtocol = ss.protocol;
    await runOp(async () => {
      const r = await runRepair({
        initialNode,
        initialProtocol,
        now: mono,
        cancelled: () => p.repairCancel,
        usable,
        progress: (text) => (p.progress = text),
        trace: (a, f) => session.trace(a, f),
        loadState: async () => {
          await session.loadState();
          return ss.state;
        },
        sniOptions: (id) => session.serviceCall("sni/options", "POST", { node_id: id }),
        sniSelect: (id, sni) => session.serviceCall("sni/select", "POST", { node_id: id, sni }),
        select: (id, protocol) => {
          ss.selectedNode = id;
          ss.protocol = protocol;
        },
        connect: () => session.connect(),
        probe: () => session.backend.probe(),
        disconnect: () => session.disconnectNow(),
      });
      p.message = r.error ?? p.progress;
    }).finally(() => (p.repairing = false));
  }

  function cancelRepair(): void {
    if (!p.repairing) return;
    p.repairCancel = true;
    p.progress = "正在取消修复…";
    session.disconnectNow().catch(() => {});
    session.trace("repair.cancel");
  }

  function start(clock: { setInterval(fn: () => void, ms: number): unknown }): void {
    tickHandle = clock.setInterval(tick, 1000);
  }

  function dispose(clock: { clearInterval(h: unknown): void }): void {
    if (tickHandle !== null) clock.clearInterval(tickHandle);
    tickHandle = null;
    p.armed = false;
    p.generation++;
    if (p.repairing) cancelRepair();
  }

  return {
    p,
    clockTick,
    serverNow,
    fx,
    openLabel,
    mainButton,
    connectClick,
    disconnectClick,
    chooseNode,
    openNodes,
    testNodes,
    openSettings,
    loadSni,
    setProtocol,
    selectSni,
    uploadDiagnostics,
    saveDiagnostics: () => runOp(deps.saveDiagnostics),
    showRoutes: deps.showRoutes,
    applyAndReconnect,
    openPurchase,
    closeDialog,
    setMode,
    setHours,
    openOrder,
    autoConnect,
    stopBilling,
    onStateChange,
    tick,
    repair,
    cancelRepair,
    start,
    dispose,
  };
}

export type Panel = ReturnType<typeof createPanel>;
