// The account as the service and the account site report it. This owns the service
// state (entitlement, lines, subscription), the site balance shown beside it, the refresh
// that reloads both, and the notification queue with what this account has already seen.
// A state load is shared by everyone who asks while it runs and is dropped when the token
// changes under it, so an answer for one account never lands on the next; each state load
// also brings the connection status along, as the state decides what the line may do.

import { nodesOf, reselect } from "../account";
import type { ServiceState } from "../account";
import { errorText, stripHttpPrefix } from "../format";
import { SEEN_KEY } from "./context";
import type { ConnectionStatus, NotificationItem, SessionContext } from "./context";

/** Balance text from the account site's answer: the first usable member. */
export function siteBalanceText(balance: unknown): string {
  if (!balance || typeof balance !== "object") return "-";
  const b = balance as Record<string, unknown>;
  for (const key of ["amount", "balance", "available", "available_balance", "total"]) {
    const v = b[key];
    if (v === undefined || v === null) continue;
    const text = String(v).trim();
    if (text && text !== "-") return text;
  }
  return "-";
}

export function createAccountState(ctx: SessionContext) {
  const { s, call, storage, shared, say, trace, setConnectionError, serviceCall, legacy, scheduleRefresh } = ctx;
  const { effective, applyStatus } = ctx;
  let stateToken = "";
  let notifyInFlight = false;

  function loadState(): Promise<void> {
    if (!shared.token) return Promise.resolve();
    // A load for an older token would only be dropped: a new session starts its own.
    if (shared.stateInFlight && stateToken === shared.token) return shared.stateInFlight;
    const noted = shared.token;
    stateToken = shared.token;
    s.stateLoading = true;
    let load: Promise<void> | null = null;
    load = (async () => {
      try {
        const st = await serviceCall<ServiceState>("state");
        if (noted !== shared.token) return;
        const expired = s.state?.session_expired === true;
        s.state = expired ? { ...st, session_expired: true } : st;
        s.selectedNode = reselect(nodesOf(st), s.selectedNode);
        const epoch = shared.connEpoch;
        applyStatus(await call<ConnectionStatus>("App", "Status"), epoch);
      } finally {
        if (shared.stateInFlight === load) {
          shared.stateInFlight = null;
          s.stateLoading = false;
        }
      }
    })();
    shared.stateInFlight = load;
    return load!;
  }

  /** Loads the site's balance text; answers why it failed, or "" when it did not. */
  async function loadBalance(): Promise<string> {
    if (!s.signedIn) return "";
    // The site would answer for no one, or for the account signed in before: the sign-in
    // already said that the site is unavailable.
    if (!s.siteSession) {
      s.fallbackBalance = "-";
      return "";
    }
    try {
      const ans = await legacy<{ success?: boolean; balance?: unknown; message?: unknown }>("WebBalance", effective());
      if (ans?.success) {
        s.fallbackBalance = siteBalanceText(ans.balance);
        return "";
      }
      s.fallbackBalance = "-";
      return typeof ans?.message === "string" && ans.message ? ans.message : "请稍后重试";
    } catch (err) {
      s.fallbackBalance = "-";
      return errorText(err);
    }
  }

  /**
   * The silent form (timers) fails like the state load; the button's form never fails but
   * says what did.
   */
  async function refresh(silent = false): Promise<void> {
    let failed = "";
    if (shared.token) {
      try {
        await loadState();
      } catch (err) {
        if (silent) throw err;
        failed = stripHttpPrefix(errorText(err));
      }
    }
    let balanceFailed = "";
    if (s.signedIn) {
      s.refreshing = true;
      try {
        balanceFailed = await loadBalance();
      } finally {
        s.refreshing = false;
      }
    }
    if (silent) return;
    if (failed) say("刷新失败：" + failed, "error");
    else if (balanceFailed) say("已刷新，余额读取失败：" + balanceFailed, "error");
    else say("已刷新", "success");
  }

  async function copySubscription(): Promise<void> {
    const sub = s.state?.subscription;
    if (!sub) return;
    try {
      await call("App", "Copy", effective() + sub);
      if (ctx.clipboard) {
        try {
          await ctx.clipboard(effective() + sub);
        } catch {
          throw new Error("复制失败：浏览器未允许写入剪贴板");
        }
      }
      say("新服订阅已复制", "success");
      trace("subscription.copy");
    } catch (err) {
      setConnectionError(errorText(err));
    }
  }

  async function fetchNotifications(): Promise<void> {
    if (!shared.token || !effective() || notifyInFlight) return;
    notifyInFlight = true;
    const noted = shared.token;
    try {
      const ans = await legacy<{ success?: unknown; items?: unknown; latest_id?: unknown }>(
        "WebUserMessages",
        effective(),
        shared.notifySince,
      );
      if (noted !== shared.token || ans?.success !== true) return;
      const since = shared.notifySince;
      const fresh = (Array.isArray(ans.items) ? ans.items : []).filter(
        (i): i is NotificationItem =>
          !!i && typeof i === "object" && i.is_read !== true && typeof i.id === "number" && i.id > since,
      );
      const latest = ans.latest_id;
      if (typeof latest === "number" && Number.isSafeInteger(latest) && latest > since) shared.notifySince = latest;
      if (fresh.length === 0) return;
      s.notifications.push(...fresh);
      call("LegacyApp", "FlashTaskbarForMessage").catch(() => {});
      const critical = fresh.find((i) => i.level === "critical");
      if (critical) {
        call("LegacyApp", "ShowDesktopNotification", critical.title || "通知", critical.message || "").catch(() => {});
      }
      if (fresh.some((i) => i.type === "server_replacement")) scheduleRefresh();
    } catch {
      trace("notifications.fetch.failed");
    } finally {
      notifyInFlight = false;
    }
  }

  /** Takes the first queued notification off the queue and remembers it as seen. */
  function dismissNotification(): void {
    const item = s.notifications.shift();
    if (!item) return;
    if (s.notifications.length === 0) call("LegacyApp", "StopTaskbarFlash").catch(() => {});
    if (item.id > shared.notifySeen) {
      shared.notifySeen = item.id;
      if (s.email) storage.setItem(SEEN_KEY + s.email, String(shared.notifySeen));
    }
    if (effective() && item.id) serviceCall("notifications/read", "POST", { id: item.id }).catch(() => {});
  }

  return { loadState, loadBalance, refresh, copySubscription, fetchNotifications, dismissNotification };
}
