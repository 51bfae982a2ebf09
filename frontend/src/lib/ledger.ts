// Texts of the two account ledgers: charge rows from the service's billing, recharge rows
// from the site's payment history. Charge amounts are micro-USD; recharge amounts are
// whatever the payment provider recorded (numbers, numeric texts or a state such as "pending").

export const PER_PAGE = 20;

const CHARGE_KINDS: Record<string, string> = {
  test_credit: "初始测试额度",
  reserve: "包时间预付",
  flex: "自由计时",
  flex_prepaid_hold: "首小时预付",
  flex_prepaid: "按小时续费",
  traffic: "线路流量费",
  refund: "退款",
};

export type Row = Record<string, unknown>;

// Only plain decimal texts count as amounts; "0x10" or "Infinity" stay as written.
const DECIMAL = /^-?\d+(\.\d+)?$/;

/** Pages needed for `total` rows; an empty ledger still has its one (empty) page. */
export function pageCount(total: number, perPage: number): number {
  if (!(perPage > 0) || !(total > 0)) return 1;
  return Math.max(1, Math.ceil(total / perPage));
}

export function chargeKindName(kind: unknown): string {
  if (typeof kind !== "string") return kind === undefined || kind === null ? "" : String(kind);
  return Object.hasOwn(CHARGE_KINDS, kind) ? CHARGE_KINDS[kind]! : kind;
}

/** Micro-USD as dollars with every micro digit kept. */
export function chargeAmountText(amount: unknown): string {
  const n = typeof amount === "number" ? amount : typeof amount === "string" && amount.trim() ? Number(amount) : NaN;
  if (!Number.isFinite(n)) return "-";
  return (n / 1_000_000).toFixed(6) + " USD";
}

/** The charge's moment (epoch seconds) in the user's own date and time format. */
export function chargeTimeText(created: unknown, locale?: string): string {
  const n = typeof created === "number" ? created : typeof created === "string" && created.trim() ? Number(created) : NaN;
  if (!Number.isFinite(n) || n <= 0) return "-";
  return new Date(n * 1000).toLocaleString(locale);
}

function present(v: unknown): boolean {
  return v !== undefined && v !== null && v !== "";
}

function firstPresent(row: Row, keys: string[]): string {
  for (const k of keys) if (present(row[k])) return String(row[k]);
  return "";
}

/** Dollars with cents, or four decimals for amounts under a dollar; non-numbers as they are. */
export function rechargeAmountText(row: Row): string {
  const v = row.usd_amount ?? row.quoted_usd_amount ?? row.amount ?? row.expected_amount;
  const dollars = (n: number) => "$" + n.toFixed(n >= 1 ? 2 : 4);
  if (v === undefined || v === null) return "-";
  if (typeof v === "number") return Number.isFinite(v) ? dollars(v) : "-";
  if (typeof v !== "string") return String(v);
  const t = v.trim();
  if (t === "" || t === "-") return "-";
  return DECIMAL.test(t) ? dollars(Number(t)) : v;
}

export interface RechargeLines {
  title: string;
  state: string;
  hash: string;
  address: string;
  order: string;
  amount: string;
}

/** A recharge row as its lines; a line whose value is missing is empty and not shown. */
export function rechargeLines(row: Row): RechargeLines {
  const hash = firstPresent(row, ["tx_hash", "txid", "hash"]);
  const address = firstPresent(row, ["address", "to_address", "pay_address"]);
  const order = firstPresent(row, ["order_no", "order_id", "id"]);
  return {
    title: firstPresent(row, ["asset", "type"]) || "充值",
    state: "状态：" + (firstPresent(row, ["status"]) || "-") + " · 时间：" + (firstPresent(row, ["created_at"]) || "-"),
    hash: hash && "哈希：" + hash,
    address: address && "地址：" + address,
    order: order && "订单：" + order,
    amount: rechargeAmountText(row),
  };
}

export function pagerText(page: number, pages: number, total: number): string {
  return "第 " + page + " / " + pages + " 页 · 共 " + total + " 条";
}
