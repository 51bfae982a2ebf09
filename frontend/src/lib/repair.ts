// One-click repair: walk the free authorised lines, their SNIs and both
// protocols, proving each change with a real request, and put back whatever
// was changed when nothing works.

import { isPaid, nodesOf } from "./account";
import type { ServiceNode, ServiceState } from "./account";
import { errorText } from "./format";

export const MAX_ATTEMPTS = 12;
export const MAX_SECONDS = 180;
const OTHER_SNIS = 3;

export type Protocol = "reality" | "hysteria2";

export interface Attempt {
  protocol: Protocol;
  /** Absent: keep whatever SNI the line has now. */
  sni?: string;
}

export function protocolName(p: Protocol): string {
  return p === "hysteria2" ? "Hysteria2" : "Reality";
}

export function repairCandidates(state: ServiceState | null | undefined, initialNode: string): ServiceNode[] {
  const ok = nodesOf(state).filter((n) => n.status === "ready" && n.authorized !== false && !isPaid(n));
  const first = ok.filter((n) => n.id === initialNode);
  return [...first, ...ok.filter((n) => n.id !== initialNode)];
}

/**
 * Attempts for one line. `options` null means they could not be read: one
 * Reality try as the line stands. Hysteria2 leads only where the user
 * already was on it.
 */
export function planAttempts(
  options: { current: string; snis: readonly string[] } | null,
  hysteriaFirst: boolean,
): Attempt[] {
  const reality: Attempt[] = [];
  if (options) {
    reality.push({ protocol: "reality", sni: options.current });
    const others = options.snis.filter((s) => s && s !== options.current).slice(0, OTHER_SNIS);
    for (const sni of others) reality.push({ protocol: "reality", sni });
  } else {
    reality.push({ protocol: "reality" });
  }
  const hy: Attempt = { protocol: "hysteria2" };
  return hysteriaFirst ? [hy, ...reality] : [...reality, hy];
}

export interface RepairDeps {
  initialNode: string;
  initialProtocol: Protocol;
  /** Seconds on a monotonic clock. */
  now(): number;
  cancelled(): boolean;
  usable(): boolean;
  progress(text: string): void;
  trace(action: string, fields?: Record<string, unknown>): void;
  loadState(): Promise<ServiceState | null>;
  sniOptions(nodeId: string): Promise<{ options?: { sni?: string }[]; current?: string }>;
  sniSelect(nodeId: string, sni: string): Promise<unknown>;
  select(nodeId: string, protocol: Protocol): void;
  connect(): Promise<unknown>;
  probe(): Promise<{ ok?: boolean }>;
  disconnect(): Promise<unknown>;
}

export type RepairOutcome = "success" | "failed" | "cancelled";

/** What the successful try changed from the line as it was, said after the success. */
function changedTextOf(d: RepairDeps) {
  return (nodeId: string, name: string, a: Attempt, sniBefore: string): string => {
    const parts: string[] = [];
    if (nodeId !== d.initialNode) parts.push(`线路已改为「${name}」`);
    if (a.protocol !== d.initialProtocol) parts.push(`协议已改为 ${protocolName(a.protocol)}`);
    if (a.protocol === "reality" && a.sni && a.sni !== sniBefore) parts.push(`伪装域名已改为 ${a.sni}`);
    return parts.length ? "（" + parts.join("，") + "）" : "";
  };
}

export async function runRepair(
  d: RepairDeps,
): Promise<{ outcome: RepairOutcome; count: number; error?: string }> {
  const start = d.now();
  const previous = new Map<string, string>();
  let count = 0;
  // The number the user sees: only tries that reached the connection, so it counts 1, 2, 3
  // without gaps where a line's SNI could not even be set.
  let shown = 0;
  let success = false;
  let error: string | undefined;
  const withinLimits = () => !d.cancelled() && d.now() - start < MAX_SECONDS && count < MAX_ATTEMPTS;

  const changedText = changedTextOf(d);
  d.trace("repair.begin", { node_id: d.initialNode, protocol: d.initialProtocol });
  try {
    d.progress("正在刷新线路和授权…");
    const state = await d.loadState();
    const candidates = repairCandidates(state, d.initialNode);
    if (candidates.length === 0) throw new Error("暂无已授权的可用线路，请稍后重试。");

    for (const node of candidates) {
      if (!withinLimits()) break;
      const name = node.name ?? node.id;
      d.progress(`正在读取 ${name} 的连接配置…`);
      let options: { current: string; snis: string[] } | null = null;
      try {
        const ans = await d.sniOptions(node.id);
        const current = typeof ans?.current === "string" ? ans.current : "";
        previous.set(node.id, current);
        const snis = (Array.isArray(ans?.options) ? ans.options : [])
          .map((o) => (typeof o?.sni === "string" ? o.sni : ""))
          .filter((s) => s);
        options = { current, snis };
      } catch {
        d.trace("repair.sni_options.failed", { node_id: node.id });
      }
      const attempts = planAttempts(
        options,
        node.id === d.initialNode && d.initialProtocol === "hysteria2",
      );
      for (const a of attempts) {
        if (!withinLimits() || !d.usable()) break;
        count++;
        const fields = { node_id: node.id, protocol: a.protocol, count };
        d.progress(`正在修复：${name} · ${protocolName(a.protocol)}（第${shown + 1}次），正在准备连接…`);
        d.trace("repair.attempt", fields);
        try {
          if (a.sni !== undefined && a.sni !== "") await d.sniSelect(node.id, a.sni);
          if (d.cancelled()) break;
          d.select(node.id, a.protocol);
          shown++;
          d.progress(`第${shown}次修复 · ${name} · 正在重新连接…`);
          await d.connect();
          if (d.cancelled()) break;
          d.progress(`第${shown}次修复 · ${name} · 正在实际访问 Google…`);
          const probe = await d.probe();
          if (probe?.ok === true) {
            d.progress("修复成功，已通过 Google 实际访问验证" + changedText(node.id, name, a, options?.current ?? ""));
            d.trace("repair.success", fields);
            success = true;
            break;
          }
          d.trace("repair.attempt.failed", fields);
        } catch {
          d.trace("repair.attempt.failed", fields);
        }
      }
      if (success) break;
      const prev = previous.get(node.id);
      if (prev) {
        try {
          await d.sniSelect(node.id, prev);
        } catch {
          d.trace("repair.restore.failed", { node_id: node.id });
        }
      }
    }
    if (!success) {
      d.progress(d.cancelled() ? "已取消修复" : "暂未找到可访问 Google 的线路，请稍后重试或导出诊断日志。");
    }
  } catch (err) {
    error = errorText(err);
    d.progress(error);
  }

  if (!success) {
    try {
      await d.disconnect();
    } catch {
      /* the restore below matters more than a failed disconnect */
    }
    for (const [nodeId, sni] of previous) {
      if (!sni) continue;
      try {
        await d.sniSelect(nodeId, sni);
      } catch {
        d.trace("repair.restore.failed", { node_id: nodeId });
      }
    }
    d.select(d.initialNode, d.initialProtocol);
    d.trace("repair.finish", { result: d.cancelled() ? "cancelled" : "failed", count });
  }
  try {
    await d.loadState();
  } catch {
    /* the screen keeps the last state it had */
  }
  const outcome: RepairOutcome = success ? "success" : d.cancelled() ? "cancelled" : "failed";
  return error === undefined ? { outcome, count } : { outcome, count, error };
}
