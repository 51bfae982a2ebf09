// The connection panel's own state and flows: panel operations, node choice
// and node test, protocol and SNI, purchase with quote-then-order, automatic
// connect, stop of billing, the one-second tick and one-click repair.

import { reactive } from "vue";
import { connectable, entitlementHeld, entitlementUsable, fastest, isPaid, loadBadge, nodeRate, nodesOf, sessionExpired } from "./account";
import type { NodeTestResult, ServiceNode } from "./account";
import { errorText, stripHttpPrefix } from "./format";
import type { Fx } from "./format";
import { newest, stamp } from "./notes";
import type { Note, NoteKind } from "./notes";
import { clampHours, flexBilling, priceReady, reservedPrice } from "./price";
import type { Price } from "./price";
import { runRepair } from "./repair";
import type { Protocol } from "./repair";
import { RESTORED_TEXT } from "./session";
import type { Session } from "./session";

export type Dialog = "" | "nodes" | "settings" | "purchase";

/** Follows a repair's outcome when it ended the connection; the row offers "重新连接". */
export const REPAIR_ENDED_TEXT = "连接已断开，可点击“重新连接”按原线路连接。";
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
  /** Asks in the page; resolves true when the user chose `ok`. */
  confirm(text: string, ok: string): Promise<boolean>;
  uuid(): string;
  sleep(ms: number): Promise<void>;
  /** The routes page, owned by the shell. */
  showRoutes(): void;
  /** Local diagnostics save, owned by the shell; answers the saved file's path. */
  saveDiagnostics(): Promise<string>;
  /** The recharge page, owned by the shell. */
  openRecharge(): void;
}

/** The quote the user was shown, when it is for the choice now in the dialog. */
export function quoteFor(q: Quote | null, mode: PurchaseMode, hours: number): Quote | null {
  if (!q || q.mode !== mode) return null;
  if (mode === "reserved" && q.hours !== hours) return null;
  return q;
}

/**
 * The price the dialog shows and the next click buys: the service's quote once one
 * differed from the local table, else the table's price. Flex is per hour, reserved the total.
 */
export function offeredPrice(
  price: Price | null | undefined,
  shown: Quote | null,
  mode: PurchaseMode,
  hours: number,
): { amount: number | null; billing: string; quoted: boolean } {
  const q = quoteFor(shown, mode, hours);
  if (q) return { amount: (mode === "flex" ? q.flex_rate : q.amount) ?? null, billing: flexBilling(q.flex_billing), quoted: true };
  const amount = mode === "flex" ? (priceReady(price) ? (price.flex as number) : null) : reservedPrice(price, hours);
  return { amount, billing: flexBilling(price?.flex_billing), quoted: false };
}

export interface IntegrityResult {
  ok?: boolean;
  reason?: string;
  size?: number;
  repaired?: boolean;
  source?: string;
  need_download?: boolean;
}

const REPAIR_SOURCES: Record<string, string> = { backup: "本地备份", install: "安装目录", download: "官网下载" };

/** What a core check or repair tells the user. */
export function integrityNote(r: IntegrityResult | null | undefined): { text: string; kind: NoteKind } {
  if (r?.ok === true) {
    if (r.repaired === true) return { text: "核心组件已修复（来源：" + (REPAIR_SOURCES[r.source ?? ""] ?? "未知") + "）", kind: "success" };
    return { text: "核心组件完好", kind: "success" };
  }
  const reason = typeof r?.reason === "string" && r.reason ? r.reason : "核心组件检查失败";
  return { text: r?.need_download === true ? reason + "；可点击“下载修复核心”" : reason, kind: "error" };
}

/** How a line bills its traffic, as a price the user can weigh. */
export function trafficPrice(node: ServiceNode): string {
  return isPaid(node) ? `流量收费（${nodeRate(node).title}）` : "流量免费";
}

/** The two lines do not cost the same for traffic: one is charged, or both at other rates. */
export function billingDiffers(a: ServiceNode, b: ServiceNode): boolean {
  return trafficPrice(a) !== trafficPrice(b);
}

/** The question before a node test moves the user onto a line that bills differently. */
export function switchQuestion(now: ServiceNode, win: ServiceNode): string {
  const name = (n: ServiceNode) => n.name ?? n.id;
  return `测速最快的线路「${name(win)}」${trafficPrice(win)}，当前线路「${name(now)}」${trafficPrice(now)}。切换到「${name(win)}」吗？`;
}

/**
 * The question before the test moves the user to a line under another load than the
 * current one ("繁忙" after "空闲"), or "" when the loads read the same.
 */
export function loadQuestion(now: ServiceNode, win: ServiceNode): string {
  const name = (n: ServiceNode) => n.name ?? n.id;
  const a = loadBadge(now).text;
  const b = loadBadge(win).text;
  if (a === b) return "";
  return `测速最快的线路「${name(win)}」当前负载：${b}，当前线路「${name(now)}」负载：${a}。切换到「${name(win)}」吗？`;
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
    messageKind: "info" as NoteKind,
    messageSeq: 0,
    /** Notes written before the user's last action in the panel are not shown any more. */
    floor: 0,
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
    /** A repair without success ended the connection: the row offers to connect again. */
    offerReconnect: false,
  });

  let autoRunning = false;
  // Advanced at sign-out: work of the old session that is still in flight writes nothing.
  let epoch = 0;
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

  function say(text: string, kind: NoteKind): void {
    p.message = text;
    p.messageKind = kind;
    p.messageSeq = text ? stamp() : 0;
  }

  function note(): Note {
    return { text: p.message, kind: p.messageKind, seq: p.messageSeq };
  }

  /** A user action in the panel: its outcome replaces whatever the row said before. */
  function clear(): void {
    say("", "info");
    p.floor = stamp();
    p.offerReconnect = false;
  }

  /** What the panel's message row shows: whichever of its two sources was written last. */
  function row(): Note | null {
    const n = newest(note(), session.connectionErrorNote());
    return n && n.seq > p.floor ? n : null;
  }

  /** Why a control that would stop a running connect or repair is held back, or "". */
  function holdReason(): string {
    if (ss.connectBusy) return "正在连接，请稍候";
    if (p.repairing) return "正在修复，请先取消修复";
    return "";
  }

  /** `keep`: a step that only reads (the SNI list) leaves the row's last outcome standing. */
  async function runOp(fn: () => Promise<void>, opts: { keep?: boolean } = {}): Promise<void> {
    if (p.busy) return;
    p.busy = true;
    if (!opts.keep) clear();
    const ep = epoch;
    try {
      await fn();
    } catch (err) {
      if (ep === epoch) say(stripHttpPrefix(errorText(err)), "error");
    } finally {
      p.busy = false;
    }
  }

  // ---- connect and disconnect ------------------------------------------

  function connectClick(): void {
    session.trace("connect.click", { node_id: ss.selectedNode, protocol: ss.protocol });
    p.armed = false;
    p.generation++;
    // The row now belongs to this connect: an older note must not stand over its outcome.
    clear();
    if (!usable()) {
      if (!entitlementHeld(ss.state)) openPurchase();
      return;
    }
    session.connect().catch(() => {});
  }

  /** A connect that takes long can be given up: the line is ended for good. */
  function cancelConnect(): void {
    if (!ss.connectBusy || p.repairing) return;
    session.trace("connect.cancel");
    p.armed = false;
    p.generation++;
    clear();
    session
      .disconnectNow({ quiet: true })
      .then(() => session.say("已取消连接", "info", "connection"))
      .catch((err) => say(stripHttpPrefix(errorText(err)), "error"));
  }

  function disconnectClick(): void {
    session.trace("disconnect.click");
    p.armed = false;
    p.generation++;
    clear();
    session.disconnectNow().catch((err) => say(stripHttpPrefix(errorText(err)), "error"));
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
      say("线路已切换并重新连接", "success");
      if (byClick && p.dialog === "nodes" && ss.selectedNode === id) p.dialog = "";
    });
  }

  async function refreshNodes(): Promise<void> {
    lastNodesRefresh = mono();
    try {
      await session.loadState();
    } catch {
      say("线路状态刷新失败，请稍后重试。", "error");
      session.trace("nodes.refresh.failed");
    }
  }

  function openNodes(): void {
    session.trace("modal.nodes.open");
    // What the dialog shows is about what the user does in it, not an older outcome.
    if (!p.busy) clear();
    p.dialog = "nodes";
    void refreshNodes();
  }

  async function testNodes(): Promise<void> {
    if (p.test.running) return;
    const candidates = nodes().filter((n) => connectable(ss.state, n)).map((n) => n.id);
    if (candidates.length === 0) {
      say("暂无有效授权线路", "error");
      return;
    }
    // The last test's outcome ("线路已切换并重新连接") is not this one's.
    clear();
    p.test.results = {};
    p.test.candidates = candidates;
    p.test.running = true;
    const gen = p.generation;
    const ep = epoch;
    const off = deps.on("pro:node-test", (data) => {
      const r = data as NodeTestResult | null;
      if (r && typeof r.node_id === "string" && candidates.includes(r.node_id)) p.test.results = { ...p.test.results, [r.node_id]: r };
    });
    let best: string | null = null;
    try {
      const list = await session.backend.testNodes(ss.protocol, candidates);
      if (ep !== epoch) return;
      const results: Record<string, NodeTestResult> = {};
      for (const r of list) if (r && typeof r.node_id === "string") results[r.node_id] = r;
      p.test.results = results;
      best = fastest(list);
      if (!best) say("线路均不可达，已保留原线路", "error");
    } catch (err) {
      if (ep === epoch) say(stripHttpPrefix(errorText(err)), "error");
    } finally {
      off();
      p.test.running = false;
      p.test.at = mono();
    }
    if (best && gen === p.generation) await takeFastest(best, gen, ep);
  }

  /**
   * The test's winner becomes the line, but a line that bills differently from the current
   * one (traffic charged, or at another rate) only when the user agrees to its price.
   */
  async function takeFastest(id: string, gen: number, ep: number): Promise<void> {
    const now = nodes().find((n) => n.id === ss.selectedNode);
    const win = nodes().find((n) => n.id === id);
    if (now && win && win.id === now.id) {
      say(`当前线路「${now.name ?? now.id}」已是测速最快的线路`, "info");
      return;
    }
    const question = now && win ? (billingDiffers(now, win) ? switchQuestion(now, win) : loadQuestion(now, win)) : "";
    if (now && question) {
      const yes = await deps.confirm(question, "切换线路");
      if (ep !== epoch || gen !== p.generation) return;
      if (!yes) {
        say(`已保留原线路「${now.name ?? now.id}」`, "info");
        return;
      }
    }
    chooseNode(id, false);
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
    }, { keep: true });
  }

  /** `afterSwitch`: opened by a protocol switch, whose outcome the dialog keeps showing. */
  function openSettings(afterSwitch = false): void {
    session.trace("modal.settings.open", { node_id: ss.selectedNode, protocol: ss.protocol });
    if (!afterSwitch && !p.busy) clear();
    p.dialog = "settings";
    p.sniOptions = [];
    p.sniLoaded = false;
    if (ss.protocol === "reality") void loadSni();
  }

  async function setProtocol(protocol: Protocol): Promise<void> {
    if (protocol === ss.protocol || p.busy || ss.connectBusy) return;
    const before = ss.protocol;
    session.trace("protocol.select", { protocol });
    ss.protocol = protocol;
    p.sniOptions = [];
    p.sniLoaded = false;
    if (ss.connected) {
      await runOp(async () => {
        session.trace("protocol.auto_reconnect", { protocol });
        const r = await session.reconnectFor({
          restore: async () => void (ss.protocol = before),
          redo: async () => void (ss.protocol = protocol),
        });
        if (r.restored) say("协议切换" + RESTORED_TEXT + stripHttpPrefix(errorText(r.cause)), "error");
        else say("协议已切换并重新连接", "success");
      });
    }
    if (ss.protocol === "reality") openSettings(true);
  }

  async function selectSni(sni: string): Promise<void> {
    const id = ss.selectedNode;
    const before = p.sniCurrent;
    session.trace("sni.save", { node_id: id });
    const select = async (name: string) => {
      await session.serviceCall("sni/select", "POST", { node_id: id, sni: name });
      p.sniCurrent = name;
    };
    await runOp(async () => {
      await select(sni);
      if (ss.connected) {
        session.trace("sni.auto_reconnect", { node_id: id });
        const r = await session.reconnectFor({
          restore: () => (before ? select(before) : Promise.reject(new Error("no earlier SNI"))),
          redo: () => select(sni),
        });
        if (r.restored) say("伪装域名更换" + RESTORED_TEXT + stripHttpPrefix(errorText(r.cause)), "error");
        else say("伪装域名已更换并重新连接", "success");
      } else {
        say("伪装域名已保存，下次连接生效", "success");
      }
    });
  }

  async function uploadDiagnostics(): Promise<void> {
    await runOp(async () => {
      const ans = await session.backend.upload();
      let text = `诊断日志已上传，客服可在后台查看（编号 ${String(ans?.id ?? "").slice(0, 8)}）`;
      if (ans?.path) text += "；本地副本：" + ans.path;
      say(text, "success");
    });
  }

  async function checkIntegrity(): Promise<void> {
    await runOp(async () => {
      const n = integrityNote(await session.legacy<IntegrityResult>("CheckIntegrity"));
      say(n.text, n.kind);
    });
  }

  /** A download replaces an executable on this machine: only after the user agreed. */
  async function repairCore(): Promise<void> {
    if (p.busy) return;
    if (!(await deps.confirm("从官网重新下载核心组件并替换本机的核心程序？", "下载修复"))) return;
    await runOp(async () => {
      say("正在检查核心组件，必要时从官网下载…", "info");
      const n = integrityNote(await session.legacy<IntegrityResult>("RepairSingboxByDownload"));
      say(n.text, n.kind);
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

  /** From the purchase dialog to the recharge page; the dialog closes on the way. */
  function openRecharge(): void {
    if (p.busy || p.orderStep) return;
    p.dialog = "";
    deps.openRecharge();
  }

  /**
   * A new choice in the purchase dialog: what was said about the last one ("余额不足", a
   * changed price) no longer holds for it.
   */
  function choiceChanged(): void {
    p.shownQuote = null;
    clear();
  }

  function setMode(mode: PurchaseMode): void {
    if (p.busy || p.orderStep || mode === p.purchaseMode) return;
    p.purchaseMode = mode;
    choiceChanged();
    session.trace("purchase.mode", { stage: mode });
  }

  function setHours(v: unknown): void {
    if (p.busy || p.orderStep) return;
    const h = clampHours(v);
    if (h === p.hours) return;
    p.hours = h;
    choiceChanged();
  }

  /** Typing in the hours field: kept as typed, shown and priced as the clamped value. */
  function typeHours(text: string): void {
    if (p.busy || p.orderStep) return;
    p.hours = text === "" ? "" : Number(text);
    choiceChanged();
  }

  function offer() {
    return offeredPrice(ss.state?.price, p.shownQuote, p.purchaseMode, clampHours(p.hours));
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
    const ep = epoch;
    session.trace("order.direct_open", { stage: mode, hours: p.hours });
    p.orderStep = p.pending ? "正在确认上次申请…" : "正在确认价格…";
    try {
      await runOp(async () => {
        const h = clampHours(p.hours);
        const pend = p.pending;
        if (pend && (pend.mode !== mode || pend.hours !== (mode === "reserved" ? h : 0))) {
          p.purchaseMode = pend.mode;
          p.hours = pend.hours || 24;
          say("上次申请结果尚未确认，已恢复原选择，请再次点击重试原申请。", "info");
          return;
        }
        if (!pend) {
          // What the dialog shows is what this click buys: the service's quote once one
          // differed (the state's table may never follow it), and a quote back at the
          // table's price is taken too.
          const table = offeredPrice(price, null, mode, h);
          const shown = offeredPrice(price, p.shownQuote, mode, h);
          const q = await session.serviceCall<Quote>("quote", "POST", { mode, hours: h });
          if (ep !== epoch) return;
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
          const matches = (o: { amount: number | null; billing: string }) =>
            quoted === o.amount && (mode !== "flex" || flexBilling(q.flex_billing) === o.billing);
          if (!matches(table) && !matches(shown)) {
            p.shownQuote = q;
            session.loadState().catch(() => {});
            say("价格或计费规则已更新，请核对后重新点击开通。", "info");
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
          if (ep !== epoch) return;
          const text = errorText(err);
          if (text.includes("HTTP 400:")) {
            p.pending = null;
            throw err;
          }
          throw new Error("暂未确认申请结果，请重试原申请。");
        }
        if (ep !== epoch) return;
        p.pending = null;
        p.shownQuote = null;
        p.orderStep = "";
        const gen = ++p.generation;
        p.awaitedId = typeof answer?.entitlement?.id === "string" ? answer.entitlement.id : "";
        p.armed = true;
        p.dialog = "";
        say("开通已提交，正在同步授权，完成后自动连接…", "info");
        for (let round = 0; round < 25; round++) {
          if (gen !== p.generation || !p.armed) return;
          await session.loadState().catch(() => {});
          if (await autoConnect()) return;
          const ent = ss.state?.entitlement;
          if (ent && ent.id === p.awaitedId && ["failed", "stopped", "expired"].includes(ent.state ?? "")) {
            p.armed = false;
            say("本次开通未生效或已结束，请查看权益记录", "error");
            return;
          }
          await deps.sleep(1000);
        }
        if (gen === p.generation) say("授权仍在同步，完成后会自动连接，请勿重复开通。", "info");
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
        say("权益已生效，正在自动连接…", "info");
        session.trace("order.auto_connect.begin", { node_id: target.id });
        try {
          await session.connect();
          say("已开通并连接", "success");
          session.trace("order.auto_connect.finish", { result: "ok" });
        } catch (err) {
          say("权益已开通，自动连接失败，请点击连接或修复。" + errorText(err), "error");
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
    if (!(await deps.confirm(text, "停止计费"))) return;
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
    const wasConnected = ss.connected;
    // The repair tells its progress and outcome in the panel; an older connection note on the
    // line (a failed connect, say) would contradict it, and its own attempts stay quiet there.
    session.unsay("connection");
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
        connect: () => session.connect({ quiet: true }),
        probe: () => session.backend.probe(),
        disconnect: () => session.disconnectNow({ quiet: true }),
      });
      let text = r.error ?? p.progress;
      // Without success the repair ends the connection: the user learns it, with the way back.
      if (r.outcome !== "success" && wasConnected && !ss.connected) {
        text += (/[。！？]$/.test(text) ? "" : "。") + REPAIR_ENDED_TEXT;
        p.offerReconnect = true;
      }
      say(text, r.outcome === "success" ? "success" : r.outcome === "cancelled" ? "info" : "error");
    }).finally(() => (p.repairing = false));
  }

  function cancelRepair(): void {
    if (!p.repairing) return;
    p.repairCancel = true;
    p.progress = "正在取消修复…";
    session.disconnectNow().catch(() => {});
    session.trace("repair.cancel");
  }

  /** Sign-out: nothing of the old session (order, quote, choices, results) reaches the next. */
  function reset(): void {
    epoch++;
    p.generation++;
    p.armed = false;
    p.awaitedId = "";
    p.stopping = false;
    p.repairCancel = p.repairing;
    p.dialog = "";
    p.pending = null;
    p.shownQuote = null;
    p.orderStep = "";
    p.purchaseMode = "flex";
    p.hours = 24;
    p.test = { running: false, candidates: [], results: {}, at: 0 };
    p.sniOptions = [];
    p.sniCurrent = "";
    p.sniLoaded = false;
    p.progress = "";
    serverNote = null;
    clear();
  }
  session.onSessionReset(reset);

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
    row,
    holdReason,
    offer,
    typeHours,
    reset,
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
    checkIntegrity,
    repairCore,
    // Said in the open dialog, not only on the line that the dialog covers.
    saveDiagnostics: () =>
      runOp(async () => {
        const path = await deps.saveDiagnostics();
        if (path) say("诊断已保存：" + path, "success");
      }),
    openRecharge,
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
    cancelConnect,
    start,
    dispose,
  };
}

export type Panel = ReturnType<typeof createPanel>;
