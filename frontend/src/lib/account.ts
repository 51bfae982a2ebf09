// The service's view of the account, and what it allows: which lines can be
// used, whether usage time is held, and the labels that follow from that.

import type { Price } from "./price";
import { gibText, moneyText } from "./format";

export interface BandwidthLoad {
  name?: unknown;
  color?: unknown;
}

export interface ServiceNode {
  id: string;
  name?: string;
  status?: string;
  authorized?: boolean;
  fee_type?: string;
  traffic_billing_enabled?: boolean;
  traffic_rate_micro_usd_per_gib?: unknown;
  bandwidth_load?: BandwidthLoad | null;
}

export interface Entitlement {
  id?: string;
  state?: string;
  mode?: string;
  hours?: number;
  billing_unit?: string;
  started?: number;
  expires?: number;
  charged?: number;
}

export interface ServiceState {
  nodes?: ServiceNode[];
  subscription?: string;
  balance?: unknown;
  server_time?: unknown;
  entitlement?: Entitlement | null;
  features?: { traffic_billing?: boolean } | null;
  traffic_billing?: { charged_micro_usd?: unknown; used_bytes?: unknown } | null;
  price?: Price | null;
  /** Set by the page when a call came back with 401. */
  session_expired?: boolean;
}

export interface NodeTestResult {
  node_id: string;
  ok: boolean;
  duration_ms: number;
  error?: string;
}

export function nodesOf(state: ServiceState | null | undefined): ServiceNode[] {
  return Array.isArray(state?.nodes) ? state!.nodes!.filter((n) => n && typeof n.id === "string") : [];
}

export function isPaid(node: ServiceNode): boolean {
  return typeof node.fee_type === "string" && node.fee_type !== "" && node.fee_type !== "included";
}

export function billingOpen(state: ServiceState | null | undefined, node: ServiceNode): boolean {
  return state?.features?.traffic_billing === true && node.traffic_billing_enabled === true;
}

export function connectable(state: ServiceState | null | undefined, node: ServiceNode): boolean {
  return node.status === "ready" && node.authorized === true && (!isPaid(node) || billingOpen(state, node));
}

const HELD = new Set(["active", "pending", "stopping"]);

export function entitlementHeld(state: ServiceState | null | undefined): boolean {
  return HELD.has(state?.entitlement?.state ?? "");
}

export function entitlementUsable(state: ServiceState | null | undefined): boolean {
  return state?.entitlement?.state === "active" && !state.session_expired;
}

export function sessionExpired(state: ServiceState | null | undefined): boolean {
  return state?.session_expired === true;
}

/** After a state load: keep the selection while the line still exists, else the first ready one. */
export function reselect(nodes: readonly ServiceNode[], selected: string): string {
  if (selected && nodes.some((n) => n.id === selected)) return selected;
  return nodes.find((n) => n.status === "ready")?.id ?? "";
}

export interface ButtonInput {
  connectBusy: boolean;
  connected: boolean;
  panelBusy: boolean;
  state: ServiceState | null | undefined;
}

export function connectLabel(i: ButtonInput): string {
  if (i.connectBusy) return "正在连接";
  if (i.connected) return "已连接";
  if (sessionExpired(i.state)) return "请重新登录";
  return entitlementHeld(i.state) ? "点击连接" : "点击开通";
}

export function connectDisabled(i: ButtonInput): boolean {
  const st = i.state?.entitlement?.state;
  return (
    i.connectBusy ||
    i.panelBusy ||
    st === "pending" ||
    st === "stopping" ||
    (sessionExpired(i.state) && !i.connected)
  );
}

const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;

export function loadBadge(node: ServiceNode): { text: string; color: string } {
  const load = node.bandwidth_load;
  const name = typeof load?.name === "string" && load.name ? load.name : "负载暂无数据";
  const color = typeof load?.color === "string" && HEX_COLOR.test(load.color) ? load.color : "#6b7280";
  return { text: name, color };
}

/** Either a load badge (the line is usable) or a text saying why not. */
export function nodeStatus(
  state: ServiceState | null | undefined,
  node: ServiceNode,
): { badge: { text: string; color: string } } | { text: string } {
  const usable = entitlementUsable(state);
  if (node.status === "ready" && (!usable || node.authorized !== false)) return { badge: loadBadge(node) };
  if (isPaid(node) && !billingOpen(state, node)) return { text: "计费未开放" };
  if (node.status === "maintenance") return { text: "维护中" };
  if (node.status === "offline") return { text: "节点暂时离线" };
  if (node.status !== "ready" || (usable && node.authorized !== true)) return { text: "同步授权中" };
  return { text: "可连接" };
}

export function nodeDisabled(
  state: ServiceState | null | undefined,
  node: ServiceNode,
  busy: { connectBusy: boolean; panelBusy: boolean },
): boolean {
  return (
    node.status !== "ready" ||
    (isPaid(node) && !billingOpen(state, node)) ||
    (entitlementUsable(state) && node.authorized === false) ||
    busy.connectBusy ||
    busy.panelBusy ||
    sessionExpired(state)
  );
}

/** The per-line traffic price: text on the card and the fuller tooltip. */
export function nodeRate(node: ServiceNode): { text: string; title: string } {
  if (!isPaid(node)) return { text: "$0.00/GB", title: "不收额外流量费" };
  const r = node.traffic_rate_micro_usd_per_gib;
  if (typeof r !== "number" || !Number.isFinite(r) || r <= 0) return { text: "费率待确认", title: "费率待确认" };
  const full = moneyText(r) + " / GiB";
  return { text: full.replace(/\s*\/\s*/, "/"), title: full };
}

export interface TestView {
  running: boolean;
  candidates: readonly string[];
  results: Readonly<Record<string, NodeTestResult>>;
}

export function testTag(node: ServiceNode, selected: string, test: TestView): string {
  const r = test.results[node.id];
  if (r) return r.ok ? `${r.duration_ms} ms` : "不可达";
  if (test.running && test.candidates.includes(node.id)) {
    const firstWaiting = test.candidates.find((id) => !test.results[id]);
    return firstWaiting === node.id ? "测速中…" : "待测";
  }
  if (node.id === selected) return "已选择";
  return "未测试";
}

/** The fastest reachable line; on equal times the one listed first. */
export function fastest(results: readonly NodeTestResult[]): string | null {
  let best: NodeTestResult | null = null;
  for (const r of results) {
    if (r && r.ok && Number.isFinite(r.duration_ms) && (!best || r.duration_ms < best.duration_ms)) best = r;
  }
  return best ? best.node_id : null;
}

export function trafficText(state: ServiceState | null | undefined, node: ServiceNode | undefined): string {
  if (!node || !isPaid(node)) return "流量免费";
  if (!billingOpen(state, node)) return "流量计费未开放";
  const tb = state?.traffic_billing;
  const charged = tb?.charged_micro_usd;
  const used = tb?.used_bytes;
  if (typeof charged !== "number" || !Number.isFinite(charged) || typeof used !== "number" || !Number.isFinite(used)) {
    return "流量待同步";
  }
  return `流量 ${gibText(used)}GiB ${moneyText(charged)}`;
}

export function planLabel(ent: Entitlement | null | undefined, held: boolean): string {
  if (!held || !ent) return "未开通";
  if (ent.mode === "flex") return "自由计时";
  return ent.hours === 750 ? "包月" : "包时间";
}
