// The account quick views — the two ledgers and the support chat — and the framed recharge
// page. Everything here comes from the account site through the session's `LegacyApp`
// adapter, always for the effective site root; results that belong to an older service token
// are dropped.

import { reactive } from "vue";
import { errorText } from "./format";
import { pageCount, PER_PAGE } from "./ledger";
import type { Row } from "./ledger";
import { SITE_SIGNED_OUT_TEXT } from "./session";
import type { CallFn, Session } from "./session";

export type Tab = "charges" | "recharges";
export type View = "" | Tab | "support";

export interface Ledger {
  rows: Row[];
  page: number;
  total: number;
  perPage: number;
  loading: boolean;
  error: string;
  /** Bumped when the list should show its first row again. */
  toTop: number;
}

export interface ChatMessage {
  id?: unknown;
  sender_type?: unknown;
  content?: unknown;
}

export interface Faq {
  id?: unknown;
  question?: unknown;
  answer?: unknown;
}

function freshLedger(): Ledger {
  return { rows: [], page: 1, total: 0, perPage: PER_PAGE, loading: false, error: "", toTop: 0 };
}

function objects<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v.filter((x) => !!x && typeof x === "object" && !Array.isArray(x)) as T[]) : [];
}

function count(v: unknown, fallback: number, least: number): number {
  return typeof v === "number" && Number.isSafeInteger(v) && v >= least ? v : fallback;
}

function reason(ans: { message?: unknown } | null | undefined, fallback: string): string {
  return typeof ans?.message === "string" && ans.message ? ans.message : fallback;
}

/**
 * The recharge page's address: the API root with "/recharge?user=<account>". Only a plain
 * https root qualifies, since the page is framed with scripts and same-origin access.
 */
export function rechargeUrl(root: unknown, account: string): string {
  let u: URL;
  try {
    u = new URL(String(root ?? "").trim());
  } catch {
    throw new Error("充值服务域名无效");
  }
  if (u.protocol !== "https:" || u.username || u.password) throw new Error("充值服务域名无效");
  u.pathname = "/recharge";
  u.search = "";
  u.hash = "";
  u.searchParams.set("user", account);
  return u.toString();
}

export function createBilling(session: Session, deps: { call: CallFn }) {
  const ss = session.s;
  const b = reactive({
    tab: "charges" as Tab,
    charges: freshLedger(),
    recharges: freshLedger(),
    chat: [] as ChatMessage[],
    /** Why the last chat read failed; "" after a good one. */
    chatError: "",
    faqs: [] as Faq[],
    draft: "",
    supportBusy: false,
    /** Bumped when the chat must show its last message whatever the scroll position. */
    chatToEnd: 0,
    rechargeUrl: "",
    rechargeLoading: false,
    /** Bumped to create the framed page anew. */
    rechargeReload: 0,
    openingSite: false,
    siteSigningIn: false,
  });

  session.onTokenChange(() => {
    b.charges = freshLedger();
    b.recharges = freshLedger();
    b.chat = [];
    b.chatError = "";
    b.faqs = [];
    b.supportBusy = false;
  });
  session.onSessionReset(() => {
    b.rechargeUrl = "";
    b.rechargeLoading = false;
    b.draft = "";
  });
  session.onMinute(() => {
    const v = view();
    if (v === "support") void loadSupport();
    else if (v) void loadLedger();
  });

  /** The quick view on screen; leaving its page closes it. */
  function view(): View {
    if (ss.page === "billing") return b.tab;
    if (ss.page === "support") return "support";
    return "";
  }

  function open(target: Exclude<View, "">): void {
    const changed = view() !== target;
    if (target === "support") {
      session.setPage("support");
      b.chatToEnd++;
      void loadSupport();
      return;
    }
    b.tab = target;
    session.setPage("billing");
    if (changed) b[target].toTop++;
    void loadLedger();
  }

  async function loadLedger(page?: number): Promise<void> {
    const tab = view();
    if (!ss.signedIn || (tab !== "charges" && tab !== "recharges")) return;
    const ledger = b[tab];
    if (ledger.loading) return;
    // Without a site session of this account's own the site answers as nobody, or as
    // whoever it last knew: nothing is asked, and the page says why.
    if (!ss.siteSession) {
      ledger.rows = [];
      ledger.error = SITE_SIGNED_OUT_TEXT;
      return;
    }
    const want = page ?? ledger.page;
    if (!Number.isInteger(want) || want < 1 || want > pageCount(ledger.total, ledger.perPage)) return;
    const noted = session.tokenEpoch();
    ledger.loading = true;
    ledger.error = "";
    try {
      const root = session.effective();
      const ans =
        tab === "charges"
          ? await session.legacy<Record<string, unknown>>("WebBillingRecords", root, want, PER_PAGE, "new-service")
          : await session.legacy<Record<string, unknown>>("WebRechargeHistory", root, want, PER_PAGE);
      if (noted !== session.tokenEpoch()) return;
      if (ans?.success !== true) throw new Error(reason(ans, "请稍后重试"));
      const before = ledger.page;
      ledger.rows = objects<Row>(ans.records);
      ledger.page = count(ans.page, want, 1);
      ledger.total = count(ans.total, 0, 0);
      ledger.perPage = count(ans.per_page, PER_PAGE, 1);
      if (ledger.page !== before && view() === tab) ledger.toTop++;
    } catch (err) {
      if (noted === session.tokenEpoch()) ledger.error = "账单加载失败：" + errorText(err);
    } finally {
      ledger.loading = false;
    }
  }

  /** A failed read keeps the conversation shown and says, beside it, that it is not fresh. */
  function chatFailed(why: string): void {
    session.say("客服加载失败：" + why, "error");
    b.chatError = "刷新失败：" + why + (b.chat.length ? "（以下为上次读取的消息）" : "");
  }

  async function loadSupport(): Promise<void> {
    if (!ss.signedIn || b.supportBusy) return;
    if (!ss.siteSession) {
      b.chat = [];
      b.faqs = [];
      b.chatError = SITE_SIGNED_OUT_TEXT;
      return;
    }
    const noted = session.tokenEpoch();
    const root = session.effective();
    const stale = () => noted !== session.tokenEpoch();
    b.supportBusy = true;
    const faqs = session
      .legacy<{ success?: unknown; records?: unknown }>("WebSupportFaqs", root)
      .then((ans) => {
        if (!stale() && ans?.success === true) b.faqs = objects<Faq>(ans.records);
      })
      .catch(() => {});
    const chat = session
      .legacy<{ success?: unknown; message?: unknown; messages?: unknown }>("WebSupportChat", root)
      .then((ans) => {
        if (stale()) return;
        if (ans?.success === true) {
          b.chat = objects<ChatMessage>(ans.messages);
          b.chatError = "";
          return;
        }
        chatFailed(reason(ans, "请稍后重试"));
      })
      .catch((err) => {
        if (!stale()) chatFailed(errorText(err));
      });
    await Promise.all([faqs, chat]);
    if (!stale()) b.supportBusy = false;
  }

  async function send(): Promise<void> {
    const text = b.draft.trim();
    if (!text || b.supportBusy) return;
    if (!ss.siteSession) {
      b.chatError = SITE_SIGNED_OUT_TEXT;
      session.say("发送失败：" + SITE_SIGNED_OUT_TEXT, "error");
      return;
    }
    const noted = session.tokenEpoch();
    b.supportBusy = true;
    try {
      const ans = await session.legacy<{ success?: unknown; message?: unknown; messages?: unknown }>(
        "WebSendSupportMessage",
        session.effective(),
        text,
      );
      if (noted !== session.tokenEpoch()) return;
      if (ans?.success === true) {
        b.draft = "";
        b.chat = objects<ChatMessage>(ans.messages);
        session.say("客服消息已发送", "success");
      } else {
        session.say("发送失败：" + reason(ans, "请稍后重试"), "error");
      }
    } catch (err) {
      if (noted === session.tokenEpoch()) session.say("发送失败：" + errorText(err), "error");
    } finally {
      if (noted === session.tokenEpoch()) b.supportBusy = false;
    }
  }

  /** The account the recharge is booked to. */
  function account(): string {
    const u = ss.user;
    return (u?.email || u?.username || ss.account || "").trim();
  }

  async function openRecharge(): Promise<void> {
    if (!ss.signedIn) return;
    try {
      const root = await deps.call<string>("App", "GetAPIRoot");
      const url = rechargeUrl(root, account());
      if (url !== b.rechargeUrl) {
        b.rechargeLoading = true;
        b.rechargeUrl = url;
      }
      session.setPage("recharge");
    } catch (err) {
      session.say("充值页面暂时无法打开：" + errorText(err), "error");
    }
  }

  /** Signs in to the account site again and reloads the view that needed it. */
  async function retrySite(): Promise<void> {
    if (b.siteSigningIn) return;
    b.siteSigningIn = true;
    try {
      if (!(await session.siteSignIn())) return;
      b.chatError = "";
      b.charges.error = "";
      b.recharges.error = "";
      const v = view();
      if (v === "support") await loadSupport();
      else if (v) await loadLedger();
    } finally {
      b.siteSigningIn = false;
    }
  }

  function reloadRecharge(): void {
    b.rechargeLoading = true;
    b.rechargeReload++;
  }

  function rechargeLoaded(): void {
    b.rechargeLoading = false;
  }

  async function openRechargeInBrowser(): Promise<void> {
    if (!b.rechargeUrl || b.openingSite) return;
    b.openingSite = true;
    try {
      const u = new URL(b.rechargeUrl);
      const ans = await session.legacy<{ success?: unknown; message?: unknown }>("WebOpenSite", u.origin, u.pathname + u.search);
      if (ans?.success !== true) throw new Error(reason(ans, "请重试"));
    } catch (err) {
      session.say("浏览器打开失败：" + errorText(err), "error");
    } finally {
      b.openingSite = false;
    }
  }

  return {
    b,
    view,
    open,
    loadLedger,
    loadSupport,
    send,
    account,
    openRecharge,
    siteMissing: () => ss.signedIn && !ss.siteSession,
    retrySite,
    reloadRecharge,
    rechargeLoaded,
    openRechargeInBrowser,
  };
}

export type Billing = ReturnType<typeof createBilling>;
