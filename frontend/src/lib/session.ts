// The signed-in session of the page: service token, service state, the
// connection as the back end reports it, the persisted settings and the
// timers. Screens read `s` and call the functions; nothing here touches the
// DOM, so the whole flow runs under tests with a fake back end.
//
// This module is the one screens import. It holds the reactive state, the message line,
// the calls to the back end and the start-up and timers, and puts together the three
// parts under ./session/: sign-in and roots, account state, and the connection. What they
// share (state, context, common types and texts) lives in ./session/context, below them all.

import type { NodeTestResult } from "./account";
import { errorText, transportFailure, userText } from "./format";
import { stamp } from "./notes";
import type { Note, NoteKind } from "./notes";
import { normalizeRoot } from "./roots";
import type { Protocol } from "./repair";
import { createAccountState } from "./session/accountState";
import { createConnection } from "./session/connection";
import { EXPIRED_TEXT, sessionState } from "./session/context";
import type { ConnectionStatus, LocalState, Page, RouteRow, SessionContext, SessionDeps, SessionShared } from "./session/context";
import { createSignIn } from "./session/signIn";

export { siteBalanceText } from "./session/accountState";
export { CONNECTED_TEXT, endedText, RESTORED_TEXT } from "./session/connection";
export type { EndCause } from "./session/connection";
export { DISCONNECTED_TEXT, EXPIRED_TEXT, NET_ADMIN_CONNECT_TEXT, needsNetAdmin } from "./session/context";
export type {
  CallFn,
  Clock,
  ConnectionStatus,
  KeyValueStore,
  LocalState,
  NotificationItem,
  Page,
  RouteRow,
  SessionContext,
  SessionDeps,
  SessionShared,
  SessionState,
  UserRecord,
} from "./session/context";
export { displayName, SIGN_IN_EMPTY_TEXT, SITE_SIGNED_OUT_TEXT } from "./session/signIn";

const TIMED_LEGACY = new Set(["SetDomainRoute", "SaveRuleTexts", "CheckConnectivity", "CheckIntegrity"]);


export function createSession(deps: SessionDeps) {
  const { call, storage, clock } = deps;
  const defaults = deps.defaultRoots.map(normalizeRoot).filter((r) => r);
  const s = sessionState(defaults);
  const shared: SessionShared = {
    token: "",
    connEpoch: 0,
    disconnecting: false,
    messageOwner: "",
    stateInFlight: null,
    notifySince: 0,
    notifySeen: 0,
    hadMarker: false,
    defaults,
  };

  let tokenSeq = 0;
  const tokenHooks: (() => void)[] = [];
  const minuteHooks: (() => void)[] = [];
  let noticeInFlight = false;
  let noticeTimer: unknown = null;
  let noticeStarted = -Infinity;
  let routeInFlight = false;
  let routeAgain = false;
  let routeTimer: unknown = null;
  const startedHooks: (() => void)[] = [];
  const statusHooks: (() => void)[] = [];
  // Cleared by stop(): a call still in flight then must not arm a new timer.
  let running = false;
  // The screen a note was written on: it goes when the user leaves that screen, so an old
  // failure of another page never stands over what the user sees now. Connection news
  // follows the connection instead, on every screen.
  let messagePage: Page | "" = "";
  const resetHooks: (() => void)[] = [];
  const handles: { kind: "interval" | "timeout"; h: unknown }[] = [];
  let refreshTimer: unknown = null;
  const cleanups: (() => void)[] = [];

  function setToken(t: string) {
    if (t !== shared.token) {
      tokenSeq++;
      shared.token = t;
      for (const fn of [...tokenHooks]) fn();
    }
    s.hasToken = t !== "";
  }

  /** Changes whenever the service token does: an answer asked for under another one is stale. */
  function tokenEpoch(): number {
    return tokenSeq;
  }

  /** Work whose results belong to one service token: it is forgotten when the token changes. */
  function onTokenChange(fn: () => void): void {
    tokenHooks.push(fn);
  }

  /** Work repeated with the minute timer while signed in (open ledgers, the support chat). */
  function onMinute(fn: () => void): void {
    minuteHooks.push(fn);
  }

  /** Writes the message line; `owner` "connection" lets connection changes replace it. */
  function say(text: string, kind: NoteKind = "info", owner: "" | "connection" = ""): void {
    s.message = text;
    s.messageKind = kind;
    s.messageSeq = stamp();
    shared.messageOwner = owner;
    messagePage = owner === "connection" ? "" : s.page;
  }

  /** Empties the line when it holds what `owner` wrote (any note when `owner` is omitted). */
  function unsay(owner?: "" | "connection"): void {
    if (owner !== undefined && owner !== shared.messageOwner) return;
    say("", "info");
  }

  function setConnectionError(text: string): void {
    s.connectionError = text;
    s.connectionErrorSeq = text ? stamp() : 0;
  }

  function connectionErrorNote(): Note {
    return { text: s.connectionError, kind: "error", seq: s.connectionErrorSeq };
  }

  /** Work that belongs to one signed-in session registers here to be forgotten at sign-out. */
  function onSessionReset(fn: () => void): () => void {
    resetHooks.push(fn);
    return () => {
      const i = resetHooks.indexOf(fn);
      if (i >= 0) resetHooks.splice(i, 1);
    };
  }

  /** Work started at the end of start-up, without being awaited. */
  function onStarted(fn: () => void): void {
    startedHooks.push(fn);
  }

  /** Runs after every status poll, with the connected flag as that poll left it. */
  function onStatus(fn: () => void): void {
    statusHooks.push(fn);
  }

  /** Takes the local state from a load or a change; missing pieces read as their defaults. */
  function applyLocal(local: LocalState | null | undefined): void {
    s.routingMode = typeof local?.mode === "string" ? local.mode : "";
    s.proxyAllApps = local?.proxy_all_apps === true;
    s.proxyDomains = typeof local?.proxy_domains === "string" ? local.proxy_domains : "";
    s.directDomains = typeof local?.direct_domains === "string" ? local.direct_domains : "";
  }

  function trace(action: string, fields: Record<string, unknown> = {}): void {
    call("App", "Trace", "ui.action", JSON.stringify({ action, ...fields })).catch(() => {});
  }

  // ---- back-end calls -------------------------------------------------

  async function serviceCall<T = Record<string, unknown>>(path: string, method = "GET", body?: unknown): Promise<T> {
    const noted = shared.token;
    try {
      const text = await call<string>("App", "Request", path, method, body === undefined ? "" : JSON.stringify(body), noted);
      const answer = (typeof text === "string" ? (text ? JSON.parse(text) : {}) : text) as Record<string, unknown>;
      const root = answer && typeof answer._api_root === "string" ? normalizeRoot(answer._api_root) : "";
      if (root && root !== s.siteRoot) {
        s.siteRoot = root;
        saveSettings();
      }
      return answer as T;
    } catch (err) {
      if (noted === shared.token && noted !== "" && errorText(err).includes("HTTP 401:")) {
        if (s.state) s.state = { ...s.state, session_expired: true };
        // Polls keep meeting the 401: they must not push the same news over newer notes, nor
        // replace the fuller text that says the connection ended with it.
        if (!s.connectionError.includes(EXPIRED_TEXT)) setConnectionError(EXPIRED_TEXT);
        // "已连接新服" on the line would stand over the news that the session is gone.
        if (shared.messageOwner === "connection" && s.message !== EXPIRED_TEXT && !s.message.includes(EXPIRED_TEXT)) {
          say(EXPIRED_TEXT, "error", "connection");
        }
        trace("session.expired");
      }
      throw err;
    }
  }

  /** A transport failure's technical text goes to the trace; the user gets the page's words. */
  function plainFailure(method: string, text: string): string {
    const t = transportFailure(text);
    if (!t) return text;
    trace("network.failed", { path: method, stage: t.host, reason: t.why.replace(/[^a-zA-Z0-9_.:/-]+/g, "_").slice(0, 100) });
    return userText(text);
  }

  /**
   * An account-site answer as the screens read it: a failure's `message` that is the back
   * end's transport text (English, naming the address) is said in the page's language.
   */
  function webAnswer<T>(method: string, answer: T): T {
    const a = answer as { success?: unknown; message?: unknown } | null;
    if (a && typeof a === "object" && a.success !== true && typeof a.message === "string") {
      const message = plainFailure(method, a.message);
      if (message !== a.message) return { ...a, message } as T;
    }
    return answer;
  }

  /** A `LegacyApp` call whose failures, thrown or answered, are said in the page's language. */
  async function legacyCall<T>(method: string, args: unknown[]): Promise<T> {
    try {
      return webAnswer(method, await call<T>("LegacyApp", method, ...args));
    } catch (err) {
      const text = err instanceof Error ? err.message : String(err);
      const plain = plainFailure(method, text);
      throw plain === text ? err : new Error(plain);
    }
  }

  async function timed<T>(method: string, args: unknown[]): Promise<T> {
    const started = clock.now();
    const done = (result: string) =>
      trace("legacy.action", { path: method, result, duration_ms: Math.round(clock.now() - started) });
    try {
      const answer = await legacyCall<T>(method, args);
      done((answer as { success?: unknown } | null)?.success === false ? "failed" : "ok");
      return answer;
    } catch (err) {
      done("exception");
      throw err;
    }
  }

  /** `LegacyApp` as the screens see it: sign-in, notifications and status go to the service. */
  async function legacy<T = Record<string, unknown>>(method: string, ...args: unknown[]): Promise<T> {
    switch (method) {
      case "WebLogin":
        return (await serviceLogin(String(args[1] ?? ""), String(args[2] ?? ""))) as T;
      case "WebUserMessages":
        return serviceCall<T>("notifications/latest", "POST", { since: args[1], limit: 20 });
      case "WebMarkMessageRead":
        return serviceCall<T>("notifications/read", "POST", { id: args[1] });
      case "GetStatus": {
        const noted = shared.connEpoch;
        const st = await call<ConnectionStatus>("App", "Status");
        applyStatus(st, noted);
        return { running: s.connected, message: s.connected ? "已连接新服" : "未连接" } as T;
      }
      case "Disconnect":
        shared.connEpoch++;
        await call("App", "Disconnect");
        shared.connEpoch++;
        s.connected = false;
        return {} as T;
    }
    if (method.startsWith("Web") || TIMED_LEGACY.has(method)) return timed<T>(method, args);
    return legacyCall<T>(method, args);
  }

  // The parts call one another through these; each looks its function up when called.
  const ctx: SessionContext = {
    s,
    call,
    storage,
    clock,
    clipboard: deps.clipboard,
    shared,
    resetHooks,
    statusHooks,
    say,
    trace,
    setToken,
    setConnectionError,
    serviceCall,
    legacy,
    scheduleRefresh,
    effective: () => effective(),
    saveSettings: () => saveSettings(),
    loadState: () => loadState(),
    loadBalance: () => loadBalance(),
    refresh: (silent) => refresh(silent),
    fetchNotifications: () => fetchNotifications(),
    applyStatus: (st, noted) => applyStatus(st, noted),
  };
  const { effective, saveSettings, adoptBuildRoots, restoreSettings, serviceLogin, refreshRootOptions, signIn, autoSignIn, signOut, signInAgain, siteSignIn, openSite } =
    createSignIn(ctx);
  const { loadState, loadBalance, refresh, copySubscription, fetchNotifications, dismissNotification } = createAccountState(ctx);
  const { applyStatus, connect, reconnectFor, stoppingConnection, disconnectNow, pollStatus, pollRate } = createConnection(ctx);

  function setPage(page: Page): void {
    if (page !== s.page && s.message && messagePage && messagePage !== page) say("", "info");
    s.page = page;
    call("App", "SetPageLayout", page).catch(() => {});
    if (page === "routes") void reloadRoutes();
  }

  // ---- polls ------------------------------------------------------------

  async function fetchNotice(): Promise<void> {
    if (!running || noticeInFlight) return;
    if (noticeTimer !== null) clock.clearTimeout(noticeTimer);
    noticeTimer = null;
    noticeStarted = clock.now();
    noticeInFlight = true;
    let answered = false;
    try {
      const ans = await legacy<{ success?: unknown; content?: unknown }>("WebBackendNotice", effective());
      if (ans?.success === true) {
        s.notice = typeof ans.content === "string" ? ans.content.trim() : "";
        answered = true;
      }
    } catch {
      /* the notice is optional: keep what is shown and ask again later */
    } finally {
      noticeInFlight = false;
    }
    if (running) {
      noticeTimer = clock.setTimeout(() => {
        noticeTimer = null;
        void fetchNotice();
      }, answered ? 180_000 : 30_000);
    }
  }

  /** The window came back: a fresh notice unless one was asked for moments ago. */
  function noticeOnReturn(): void {
    if (clock.now() - noticeStarted >= 3000) void fetchNotice();
  }

  async function loadRouteLogs(): Promise<void> {
    try {
      const rows = await call<unknown>("App", "RouteLogs");
      s.routeRows = Array.isArray(rows) ? (rows as RouteRow[]) : [];
      s.routeError = "";
    } catch (err) {
      s.routeError = "路由日志读取失败：" + errorText(err);
    }
  }

  /** One route-log read now; the next one starts 2 s after this one ends. */
  async function pollRouteLogs(): Promise<void> {
    if (!running || routeInFlight) return;
    if (routeTimer !== null) clock.clearTimeout(routeTimer);
    routeTimer = null;
    routeInFlight = true;
    try {
      await loadRouteLogs();
    } finally {
      routeInFlight = false;
    }
    if (routeAgain) {
      routeAgain = false;
      return pollRouteLogs();
    }
    if (running) {
      routeTimer = clock.setTimeout(() => {
        routeTimer = null;
        void pollRouteLogs();
      }, 2000);
    }
  }

  /**
   * A read now, for a change the user just made: one already running read the log before
   * the change, so another follows it.
   */
  function reloadRoutes(): Promise<void> {
    if (routeInFlight) {
      routeAgain = true;
      return Promise.resolve();
    }
    return pollRouteLogs();
  }

  function every(ms: number, fn: () => void) {
    handles.push({ kind: "interval", h: clock.setInterval(fn, ms) });
  }

  /** A silent refresh shortly after the window comes back; one pending at a time. */
  function scheduleRefresh(): void {
    if (refreshTimer !== null) clock.clearTimeout(refreshTimer);
    refreshTimer = clock.setTimeout(() => {
      refreshTimer = null;
      if (!s.startupDone || s.refreshing || s.signingIn || s.connectBusy || shared.stateInFlight) {
        scheduleRefresh();
        return;
      }
      if (s.signedIn) refresh(true).catch(() => {});
    }, 500);
  }

  async function start(win?: {
    addEventListener(name: string, fn: (e: unknown) => void): void;
    removeEventListener(name: string, fn: (e: unknown) => void): void;
    document?: { visibilityState?: string; addEventListener(n: string, f: () => void): void; removeEventListener(n: string, f: () => void): void };
  }): Promise<void> {
    running = true;
    if (win) {
      const onError = () => trace("runtime.error", { reason: "javascript_error" });
      const onRejection = () => trace("runtime.unhandled", { reason: "unhandled_rejection" });
      win.addEventListener("error", onError);
      win.addEventListener("unhandledrejection", onRejection);
      cleanups.push(() => win.removeEventListener("error", onError));
      cleanups.push(() => win.removeEventListener("unhandledrejection", onRejection));
    }
    void fetchNotice();
    if (win) {
      const onFocus = () => noticeOnReturn();
      const onVisible = () => {
        if (win.document?.visibilityState === "visible") noticeOnReturn();
      };
      win.addEventListener("focus", onFocus);
      win.document?.addEventListener("visibilitychange", onVisible);
      cleanups.push(() => win.removeEventListener("focus", onFocus));
      cleanups.push(() => win.document?.removeEventListener("visibilitychange", onVisible));
    }
    every(1000, () => void pollRate());
    every(2000, () => void pollStatus());
    void pollStatus();
    routeTimer = clock.setTimeout(() => {
      routeTimer = null;
      void pollRouteLogs();
    }, 2000);
    every(10_000, () => {
      void fetchNotifications();
      if (shared.token && !s.state?.session_expired) loadState().catch(() => trace("state.refresh.failed"));
    });

    let configError = "";
    await adoptBuildRoots();
    await restoreSettings();
    // The form shows the automatic sign-in as running from now on, not only once the lists
    // below have answered.
    const auto = s.account !== "" && s.password !== "";
    if (auto) {
      s.autoSigningIn = true;
      say("正在自动登录…", "info");
    }
    await refreshRootOptions();
    try {
      const cfg = await call<{ domains?: unknown }>("LegacyApp", "WebClientConfig");
      if (s.rootOptions.length === 0 && Array.isArray(cfg?.domains)) {
        s.rootOptions = cfg.domains.map(normalizeRoot).filter((r) => r);
      }
    } catch (err) {
      // Shown after the sign-in below has said how it went, not overwritten by it.
      configError = "读取域名配置失败：" + errorText(err);
    }
    void fetchNotifications();
    if (auto) await autoSignIn();
    else if (shared.hadMarker) {
      // Signed in last time, but without a remembered password there is no service session.
      saveSettings();
      say("登录已失效，请重新登录", "info");
    }
    if (configError && s.messageKind !== "error") say(configError, "error");
    if (s.signedIn) {
      await loadBalance();
      await refresh(true).catch(() => {});
    }
    try {
      const local = await call<LocalState>("LegacyApp", "LoadState");
      applyLocal(local);
      if (typeof local?.selected_entry_id === "string" && local.selected_entry_id) {
        await call("LegacyApp", "SelectEntry", local.selected_entry_id);
        await call("LegacyApp", "ParseSelectedNodes");
      }
    } catch {
      /* the screens fall back to their defaults */
    }
    await pollStatus();
    s.startupDone = true;
    if (win) {
      const onFocus = () => scheduleRefresh();
      const onVisible = () => {
        if (win.document?.visibilityState === "visible") scheduleRefresh();
      };
      win.addEventListener("focus", onFocus);
      win.document?.addEventListener("visibilitychange", onVisible);
      cleanups.push(() => win.removeEventListener("focus", onFocus));
      cleanups.push(() => win.document?.removeEventListener("visibilitychange", onVisible));
    }
    void pollRouteLogs();
    void pollRate();
    for (const fn of startedHooks) fn();
    every(60_000, () => {
      if (!s.signedIn) return;
      if (!s.refreshing && !s.signingIn && !s.connectBusy) refresh(true).catch(() => {});
      for (const fn of minuteHooks) fn();
    });
  }

  function stop(): void {
    running = false;
    for (const t of [noticeTimer, routeTimer]) if (t !== null) clock.clearTimeout(t);
    noticeTimer = null;
    routeTimer = null;
    for (const { kind, h } of handles) (kind === "interval" ? clock.clearInterval : clock.clearTimeout)(h);
    handles.length = 0;
    if (refreshTimer !== null) clock.clearTimeout(refreshTimer);
    refreshTimer = null;
    for (const c of cleanups.splice(0)) c();
  }

  /** Back-end calls that carry the service token, so the token never leaves this module. */
  const backend = {
    testNodes: (protocol: Protocol, ids: string[]) =>
      call<NodeTestResult[]>("App", "TestNodes", shared.token, protocol, JSON.stringify(ids)).then((r) => (Array.isArray(r) ? r : [])),
    upload: () => call<{ id?: string; path?: string }>("App", "UploadDiagnostics", shared.token, true),
    probe: () => call<{ ok?: boolean }>("App", "ProbeGoogle"),
  };

  return {
    s,
    backend,
    trace,
    say,
    unsay,
    setConnectionError,
    connectionErrorNote,
    onSessionReset,
    tokenEpoch,
    onTokenChange,
    onMinute,
    refreshRootOptions,
    effective,
    saveSettings,
    serviceCall,
    legacy,
    legacyCall,
    loadState,
    applyLocal,
    connect,
    reconnectFor,
    disconnectNow,
    stoppingConnection,
    onStarted,
    onStatus,
    reloadRoutes,
    signIn,
    signOut,
    signInAgain,
    siteSignIn,
    // The user's refresh asks for the posted notice too, not only the 3-minute timer.
    refresh: (silent?: boolean) => {
      if (!silent) void fetchNotice();
      return refresh(silent);
    },
    copySubscription,
    openSite,
    fetchNotifications,
    dismissNotification,
    fetchNotice,
    pollRouteLogs,
    setPage,
    start,
    stop,
  };
}

export type Session = ReturnType<typeof createSession>;
