// Reading the saved state the back end hands to the page. The back end owns
// the format; the page only needs to stay calm about missing pieces.

export interface SavedState {
  mode?: unknown;
  entries?: unknown;
  proxy_all_apps?: unknown;
}

export function modeLabel(mode: unknown): string {
  return mode === "rule_v4" ? "智能分流" : "全局代理";
}

export function entryCount(entries: unknown): number {
  return Array.isArray(entries) ? entries.length : 0;
}

export function onOffLabel(value: unknown): string {
  return value === true ? "开" : "关";
}
