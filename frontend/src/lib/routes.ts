// What the routing page shows: which rows pass the filter and the search, and the names of
// the routing mode and of the capture (system proxy or the whole machine).

import type { RouteRow } from "./session";

export type RouteFilter = "all" | "proxy" | "direct" | "manual" | "auto";

export const FILTERS: { id: RouteFilter; label: string }[] = [
  { id: "all", label: "全部" },
  { id: "proxy", label: "走代理" },
  { id: "direct", label: "直连" },
  { id: "manual", label: "手工" },
  { id: "auto", label: "自动" },
];

const text = (v: unknown): string => (typeof v === "string" ? v : "");

const IPV4 = /^(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$/;

/** An IPv6 address as written in a log (brackets and a zone allowed). */
function isIPv6(t: string): boolean {
  const a = t.replace(/^\[|\]$/g, "").replace(/%.*$/, "");
  if (!a.includes(":") || !/^[0-9a-fA-F:.]+$/.test(a)) return false;
  try {
    new URL(`http://[${a}]/`);
    return true;
  } catch {
    return false;
  }
}

/** The "解析IP" column: an address only when the log gave one; a host name is no address. */
export function ipText(row: RouteRow): string {
  const ip = text(row.ip).trim();
  return IPV4.test(ip) || isIPv6(ip) ? ip : "";
}

/** The row passes the filter and, when there is one, contains the search text. */
export function passes(row: RouteRow, filter: RouteFilter, search: string): boolean {
  const source = text(row.source);
  switch (filter) {
    case "proxy":
      if (row.decision !== "proxy") return false;
      break;
    case "direct":
      if (row.decision !== "direct") return false;
      break;
    case "manual":
      if (!source.includes("手工")) return false;
      break;
    case "auto":
      if (source.includes("手工")) return false;
      break;
  }
  const needle = search.trim().toLowerCase();
  if (!needle) return true;
  return (text(row.root) + " " + ipText(row) + " " + source).toLowerCase().includes(needle);
}

export function visibleRows(rows: readonly RouteRow[], filter: RouteFilter, search: string): RouteRow[] {
  return rows.filter((r) => !!r && typeof r === "object" && passes(r, filter, search));
}

export function routingModeName(mode: unknown): string {
  return mode === "global" ? "全局代理" : "智能模式";
}

export function captureName(proxyAllApps: boolean): string {
  return proxyAllApps ? "TUN 全局接管" : "系统代理";
}

export function modeBadge(mode: unknown, proxyAllApps: boolean): string {
  return captureName(proxyAllApps) + " · " + routingModeName(mode);
}

export function modeTooltip(proxyAllApps: boolean): string {
  return (
    captureName(proxyAllApps) +
    "：" +
    (proxyAllApps
      ? "所有程序的流量都会被接管，下面会出现游戏、聊天、系统更新等各种程序的域名。"
      : "只接管走系统代理的程序（浏览器等），下面看到的域名会明显少一些。")
  );
}
