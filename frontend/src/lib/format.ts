// Texts the screens build from service numbers. Money from the service is in
// micro-USD; times are whole seconds.

export const MICRO = 1_000_000;
const GIB = 1_073_741_824;

function finite(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** "$1,234.50"-style text with 2 to 4 decimals; "—" when there is no number. */
export function moneyText(micro: unknown): string {
  if (!finite(micro)) return "—";
  return (
    "$" +
    (micro / MICRO).toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 4, useGrouping: true })
  );
}

/** The account card's balance: always four decimals, or the site's own text. */
export function balanceText(micro: unknown, fallback: string): string {
  return finite(micro) ? "$" + (micro / MICRO).toFixed(4) : fallback;
}

export interface Fx {
  cny_per_usd?: unknown;
  date?: unknown;
}

export function fxRate(fx: Fx | null | undefined): number | null {
  const r = fx?.cny_per_usd;
  return finite(r) && r > 0 ? r : null;
}

export function yuanText(micro: unknown, fx: Fx | null | undefined): string {
  if (!finite(micro)) return "—";
  const rate = fxRate(fx);
  if (rate === null) return "人民币参考价暂不可用";
  return "约 ¥" + ((micro / MICRO) * rate).toFixed(2);
}

export function durationText(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  if (s >= 86_400) return `${Math.floor(s / 86_400)}天${Math.floor((s % 86_400) / 3_600)}时`;
  if (s >= 3_600) return `${Math.floor(s / 3_600)}时${String(Math.floor((s % 3_600) / 60)).padStart(2, "0")}分`;
  if (s >= 60) return `${Math.floor(s / 60)}分`;
  return "不足1分";
}

export function rateText(kbs: number): string {
  return `${(Number.isFinite(kbs) ? kbs : 0).toFixed(1)} KB/s`;
}

/** A rate from the back end counts only when it is a real, non-negative number. */
export function cleanRate(v: unknown): number {
  return finite(v) && v >= 0 ? v : 0;
}

export function gibText(bytes: number): string {
  const g = bytes / GIB;
  return g < 10 ? g.toFixed(2) : g.toFixed(1);
}

/**
 * The service prefixes failures with "HTTP 502: "; users should see only what
 * the service said.
 */
export function stripHttpPrefix(text: string): string {
  return text.replace(/HTTP \d{3}:\s*/, "");
}

export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : String(err);
}
