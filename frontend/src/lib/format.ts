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

// The back end's HTTP client words a failure to reach a server as `METHOD "URL": why`, in
// English. Users read the page's language; the technical text goes to the trace instead.
const TRANSPORT = /^(?:GET|POST|PUT|PATCH|DELETE|HEAD|OPTIONS) "([^"]*)": (.+)$/s;

export const NETWORK_FAILED_TEXT = "网络连接失败，请检查网络后重试";

/** A transport failure of the back end's HTTP client, taken apart; null for any other text. */
export function transportFailure(text: string): { host: string; why: string } | null {
  const m = TRANSPORT.exec(text.trim());
  if (!m) return null;
  let host = "";
  try {
    host = new URL(m[1]!).host;
  } catch {
    /* the address is only for the trace */
  }
  return { host, why: m[2]!.trim() };
}

/** A failure text as the user sees it: a transport failure in the page's language. */
export function userText(text: string): string {
  return transportFailure(text) ? NETWORK_FAILED_TEXT : text;
}

export function errorText(err: unknown): string {
  const text = err instanceof Error ? err.message : typeof err === "string" ? err : String(err);
  return userText(text);
}
