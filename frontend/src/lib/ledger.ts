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
  bonus_adjust: "赠送额度调整",
};

// Kinds that add to the balance; every other kind takes from it.
const CREDIT_KINDS = new Set(["refund", "test_credit", "bonus_adjust"]);

const RECHARGE_TYPES: Record<string, string> = { card: "银行卡充值", usdt: "USDT 充值", alipay: "支付宝充值", wechat: "微信充值" };

const RECHARGE_STATES: Record<string, string> = {
  paid: "已到账",
  success: "已到账",
  completed: "已到账",
  pending: "待支付",
  waiting: "等待确认",
  confirming: "等待确认",
  failed: "失败",
  expired: "已过期",
  cancelled: "已取消",
};

function named(table: Record<string, string>, v: string): string {
  return Object.hasOwn(table, v.toLowerCase()) ? table[v.toLowerCase()]! : v;
}

/** Dollars as every money text of the ledgers shows them: "$" and 2 to 6 decimals. */
export function usdText(dollars: number): string {
  return "$" + Math.abs(dollars).toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 6, useGrouping: true });
}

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

/**
 * A charge's amount in micro-USD, signed as it moves the balance: "+" for what adds to it
 * (a refund, a credit), "-" for what takes from it; every micro digit kept.
 */
export function chargeAmountText(amount: unknown, kind?: unknown): string {
  const n = typeof amount === "number" ? amount : typeof amount === "string" && amount.trim() ? Number(amount) : NaN;
  if (!Number.isFinite(n)) return "-";
  // The kind says which way the money went, whatever sign the row carries; only an
  // adjustment goes either way, by its sign.
  const credit = typeof kind === "string" && CREDIT_KINDS.has(kind) && !(kind === "bonus_adjust" && n < 0);
  return (credit ? "+" : "-") + usdText(n / 1_000_000);
}

/** Whether a charge row adds to the balance (shown apart from what it costs). */
export function chargeIsCredit(amount: unknown, kind: unknown): boolean {
  return chargeAmountText(amount, kind).startsWith("+");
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

/** Dollars in the ledgers' one money format; a state in the page's words; others as they are. */
export function rechargeAmountText(row: Row): string {
  const v = row.usd_amount ?? row.quoted_usd_amount ?? row.amount ?? row.expected_amount;
  const dollars = (n: number) => (n < 0 ? "-" : "") + usdText(n);
  if (v === undefined || v === null) return "-";
  if (typeof v === "number") return Number.isFinite(v) ? dollars(v) : "-";
  if (typeof v !== "string") return String(v);
  const t = v.trim();
  if (t === "" || t === "-") return "-";
  return DECIMAL.test(t) ? dollars(Number(t)) : named(RECHARGE_STATES, t);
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
    title: named(RECHARGE_TYPES, firstPresent(row, ["asset", "type"])) || "充值",
    state: "状态：" + (named(RECHARGE_STATES, firstPresent(row, ["status"])) || "-") + " · 时间：" + (firstPresent(row, ["created_at"]) || "-"),
    hash: hash && "哈希：" + hash,
    address: address && "地址：" + address,
    order: order && "订单：" + order,
    amount: rechargeAmountText(row),
  };
}

export function pagerText(page: number, pages: number, total: number): string {
  return "第 " + page + " / " + pages + " 页 · 共 " + total + " 条";
}
