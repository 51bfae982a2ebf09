// Prices of usage time. Reserved prices are computed here so that a quote from
// the service can be checked against what the user was shown.

import type { Fx } from "./format";

export const MIN_HOURS = 12;
export const MONTH_HOURS = 750;
export const SHORTCUT_HOURS = [12, 24, 72, 168, 336, 750] as const;

export interface Price {
  flex?: unknown;
  flex_billing?: unknown;
  anchors?: unknown;
  tiers?: unknown;
  fx?: Fx | null;
}

type Pair = [number, number];

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function pairs(table: unknown): Pair[] | null {
  if (!Array.isArray(table) || table.length === 0) return null;
  const out: Pair[] = [];
  let prevHours = 0;
  for (const el of table) {
    if (!Array.isArray(el) || el.length !== 2 || !finite(el[0]) || !finite(el[1])) return null;
    const [h, v] = el;
    if (h <= prevHours || v <= 0) return null;
    prevHours = h;
    out.push([h, v]);
  }
  return out[out.length - 1]![0] === MONTH_HOURS ? out : null;
}

/** Anchors win over tiers when both are present. */
function table(price: Price): { kind: "anchors" | "tiers"; pairs: Pair[] } | null {
  const kind = price.anchors !== undefined && price.anchors !== null ? "anchors" : "tiers";
  const p = pairs(price[kind]);
  return p ? { kind, pairs: p } : null;
}

export function priceReady(price: Price | null | undefined): price is Price {
  if (!price || typeof price !== "object") return false;
  if (!finite(price.flex) || price.flex <= 0) return false;
  return table(price) !== null;
}

export function flexBilling(v: unknown): string {
  return typeof v === "string" && v ? v : "elapsed";
}

/** Linear between anchors, rounded to 100 micro-USD with halves up, in integers. */
export function anchorPrice(anchors: readonly Pair[], hours: number): number {
  let h0 = 0;
  let p0 = 0;
  for (const [H, P] of anchors) {
    if (hours <= H) {
      const span = H - h0;
      return Math.floor((p0 * span + (hours - h0) * (P - p0) + 50 * span) / (100 * span)) * 100;
    }
    h0 = H;
    p0 = P;
  }
  return p0;
}

export function tierPrice(tiers: readonly Pair[], hours: number): number {
  let total = 0;
  let prevUpper = 0;
  for (const [upper, perHour] of tiers) {
    total += Math.max(0, Math.min(hours, upper) - prevUpper) * perHour;
    if (upper >= hours) break;
    prevUpper = upper;
  }
  return total;
}

/** Price of h reserved hours, or null while the table is not usable. */
export function reservedPrice(price: Price | null | undefined, hours: number): number | null {
  if (!priceReady(price)) return null;
  const t = table(price)!;
  return t.kind === "anchors" ? anchorPrice(t.pairs, hours) : tierPrice(t.pairs, hours);
}

/** What the hours field and the slider accept: whole hours, 12..750, empty meaning 12. */
export function clampHours(v: unknown): number {
  if (v === "" || v === null || v === undefined) return MIN_HOURS;
  const n = Math.round(Number(v));
  if (!Number.isFinite(n)) return MIN_HOURS;
  return Math.min(MONTH_HOURS, Math.max(MIN_HOURS, n));
}

/**
 * While the hours field is being typed in: what will really be bought when it differs from
 * what was typed ("" when it is the same), so no price is shown for hours that are not sold.
 */
export function hoursNote(typed: number | ""): string {
  const h = clampHours(typed);
  if (typed === h) return "";
  const what = durationLabel(h);
  if (typed === "" || !Number.isFinite(typed)) return `请输入小时数，将按${what}开通`;
  if (typed < MIN_HOURS) return `最少${MIN_HOURS}小时，将按${what}开通`;
  if (typed > MONTH_HOURS) return `最多${MONTH_HOURS}小时，将按${what}开通`;
  return `按整小时计，将按${what}开通`;
}

export function shortcutLabel(hours: number): string {
  if (hours === MONTH_HOURS) return "包月";
  if (hours < 72) return `${hours}小时`;
  return `${Math.round(hours / 24)}天`;
}

export function reservedTitle(hours: number): string {
  return hours === MONTH_HOURS ? "包月" : `包时间 · ${hours}小时`;
}

export function durationLabel(hours: number): string {
  return hours === MONTH_HOURS ? "包月" : `${hours}小时`;
}
