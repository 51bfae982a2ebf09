// The signed-in session of the page: service token, service state, the
// connection as the back end reports it, the persisted settings and the
// timers. Screens read `s` and call the functions; nothing here touches the
// DOM, so the whole flow runs under tests with a fake back end.

import { reactive } from "vue";
import { entitlementUsable, nodesOf, reselect } from "./account";
import type { NodeTestResult, ServiceState } from "./account";
import { cleanRate, errorText, stripHttpPrefix, transportFailure, userText } from "./format";
import { stamp } from "./notes";
import type { Note, NoteKind } from "./notes";
import { effectiveRoot, MANUAL, normalizeRoot, parseRootOptions, signInCandidates } from "./roots";
import type { Protocol } from "./repair";

export type CallFn = <T>(object: "App" | "LegacyApp", method: string, ...args: unknown[]) => Promise<T>;

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface Clock {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** Monotonic milliseconds. */
  now(): number;
}

export interface SessionDeps {
  call: CallFn;
  storage: KeyValueStore;
  clock: Clock;
  /** The account-site root and its two fallbacks, first one the default. */
  defaultRoots: string[];
}

export type Page = "connection" | "billing" | "routes" | "settings" | "support" | "recharge";

export interface UserRecord {
  name?: string;
  email?: string;
  username?: string;
}

export interface NotificationItem {
  id: number;
  type?: string;
  title?: string;
  message?: string;
  level?: string;
  created_at?: string;
  is_read?: boolean;
}

export interface ConnectionStatus {
  running?: boolean;
  /** End of the lease in epoch seconds; 0 once the back end stopped the core itself. */
  lease?: number;
  node?: string;
}

export interface RouteRow {
  index?: number;
  root?: string;
  ip?: string;
  decision?: string;
  source?: string;
}

/** The local state as the back end answers it (load and every change). */
export interface LocalState {
  mode?: unknown;
  proxy_all_apps?: unknown;
  proxy_domains?: unknown;
  direct_domains?: unknown;
  selected_entry_id?: unknown;
}

const SEEN_KEY = "vlm_new_notice_v2:";

export const EXPIRED_TEXT = "新服登录已过期，请在账号区退出后重新登录。";
export const CONNECTED_TEXT = "已连接新服";
export const DISCONNECTED_TEXT = "已断开连接";
export const SIGN_IN_EMPTY_TEXT = "请输入账号和密码";
/** Follows what did not take effect after a reconnect; the reconnect's failure comes after it. */
export const RESTORED_TEXT = "未生效，已恢复原设置并重新连接：";

/** Why a connection that nobody asked to end has ended, with the way back. */
export type EndCause = "session_expired" | "time_used_up" | "lease_ended" | "core_exited";

export function endedText(cause: EndCause): string {
  switch (cause) {
    case "session_expired":
      return "连接已断开：" + EXPIRED_TEXT;
    case "time_used_up":
      return "连接已断开：使用时间已结束，请点击开通重新选择使用方式。";
    case "lease_ended":
      return "连接已断开：租约已结束，请点击连接重新连接。";
    case "core_exited":
      return "连接已断开：新服核心已退出，请点击连接重新连接。";
  }
}
// Protected values carry this mark so a value without it is known to be an
// old plain password that must be moved into the protected store.
const SEALED_MARK = "sealed:";
const TIMED_LEGACY = new Set(["SetDomainRoute", "SaveRuleTexts", "CheckConnectivity", "CheckIntegrity"]);

export function displayName(user: UserRecord | null): string {
  return user?.name || user?.email || user?.username || "已登录用户";
}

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

export function createSession(deps: SessionDeps) {
  const { call, storage, clock } = deps;
  let defaults = deps.defaultRoots.map(normalizeRoot).filter((r) => r);

  const s = reactive({
    hasToken: false,
    signedIn: false,
    user: null as UserRecord | null,
    email: "",
    account: "",
    password: "",
    siteRoot: defaults[0] ?? "",
    defaultRoot: defaults[0] ?? "",
    customRoot: "",
    rootOptions: [...defaults],
    state: null as ServiceState | null,
    stateLoading: false,
    connected: false,
    connectedNode: "",
    selectedNode: "",
    protocol: "reality" as Protocol,
    connectBusy: false,
    /** Monotonic milliseconds at which the running connect began. */
    connectStartedAt: 0,
    connectionError: "",
    connectionErrorSeq: 0,
    message: "",
    messageKind: "info" as NoteKind,
    messageSeq: 0,
    page: "connection" as Page,
    upKbs: 0,
    downKbs: 0,
    fallbackBalance: "-",
    signingIn: false,
    autoSigningIn: false,
    refreshing: false,
    startupDone: false,
    routingMode: "",
    proxyAllApps: false,
    proxyDomains: "",
    directDomains: "",
    notice: "",
    notifications: [] as NotificationItem[],
    routeRows: [] as RouteRow[],
    routeError: "",
  });

  // The token lives only here, never in reactive state that a view might dump.
  let token = "";
  let tokenSeq = 0;
  const tokenHooks: (() => void)[] = [];
  const minuteHooks: (() => void)[] = [];
  let stateInFlight: Promise<void> | null = null;
  let stateToken = "";
  let rateInFlight = false;
  let notifyInFlight = false;
  let notifySince = 0;
  let notifySeen = 0;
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
  // The message line says something about the connection ("已连接新服", why it ended): it
  // must follow the connection, or it would contradict the status beside it.
  let messageOwner: "" | "connection" = "";
  // The screen a note was written on: it goes when the user leaves that screen, so an old
  // failure of another page never stands over what the user sees now. Connection news
  // follows the connection instead, on every screen.
  let messagePage: Page | "" = "";
  // Advanced when a connect or disconnect begins and ends: a status answer asked for before
  // then describes a connection that no longer is, and is dropped.
  let connEpoch = 0;
  let disconnecting = false;
  const resetHooks: (() => void)[] = [];
  const handles: { kind: "interval" | "timeout"; h: unknown }[] = [];
  let refreshTimer: unknown = null;
  let hadMarker = false;
  // What the last service login said about the account site; kept visible after sign-in.
  let legacyWarning = "";
  const cleanups: (() => void)[] = [];

  function setToken(t: string) {
    if (t !== token) {
      tokenSeq++;
      token = t;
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
    messageOwner = owner;
    messagePage = owner === "connection" ? "" : s.page;
  }

  /** Empties the line when it holds what `owner` wrote (any note when `owner` is omitted). */
  function unsay(owner?: "" | "connection"): void {
    if (owner !== undefined && owner !== messageOwner) return;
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

  // ---- settings -------------------------------------------------------

  function effective(): string {
    return effectiveRoot(s.siteRoot, s.customRoot);
  }

  function saveSettings(): void {
    storage.setItem("vlm_base_url", effective());
    const custom = normalizeRoot(s.customRoot);
    if (custom) storage.setItem("vlm_custom_base_url", custom);
    else storage.removeItem("vlm_custom_base_url");
    storage.setItem("vlm_domain_options", JSON.stringify(s.rootOptions));
    if (s.account.trim()) storage.setItem("vlm_account", s.account);
    if (s.signedIn) storage.setItem("vlm_token", "1");
    else storage.removeItem("vlm_token");
    if (s.user) storage.setItem("vlm_user", JSON.stringify(s.user));
    else storage.removeItem("vlm_user");
  }

  async function rememberPassword(): Promise<void> {
    if (!s.password) return;
    try {
      const sealed = await call<string>("LegacyApp", "ProtectSecret", s.password);
      if (typeof sealed === "string" && sealed) storage.setItem("vlm_password", SEALED_MARK + sealed);
    } catch {
      // Without the protected store the password is simply not remembered.
      storage.removeItem("vlm_password");
    }
  }

  // The default roots are settings of the build; the back end's client configuration answers
  // them (or a packager's own list), so the page's built-in list is only a fallback.
  async function adoptBuildRoots(): Promise<void> {
    try {
      const cfg = await call<{ domains?: unknown }>("LegacyApp", "WebClientConfig");
      const list = Array.isArray(cfg?.domains) ? cfg.domains.map(normalizeRoot).filter((r) => r) : [];
      if (list.length === 0) return;
      const untouched = s.rootOptions.join("|") === defaults.join("|");
      defaults = list;
      s.defaultRoot = list[0]!;
      if (untouched) {
        s.rootOptions = [...list];
        s.siteRoot = list[0]!;
      }
    } catch {
      // The built-in list stays; the start-up step below reports the failure.
    }
  }

  async function restoreSettings(): Promise<void> {
    const options = parseRootOptions(storage.getItem("vlm_domain_options"));
    if (options) s.rootOptions = options;
    s.customRoot = normalizeRoot(storage.getItem("vlm_custom_base_url"));
    const base = normalizeRoot(storage.getItem("vlm_base_url"));
    if (base && s.customRoot && base === s.customRoot) s.siteRoot = MANUAL;
    else s.siteRoot = base || s.rootOptions[0] || defaults[0] || "";
    s.account = storage.getItem("vlm_account") ?? "";
    // Only a service token makes a session; the marker just says there was one.
    hadMarker = !!storage.getItem("vlm_token");
    try {
      const u = JSON.parse(storage.getItem("vlm_user") ?? "null");
      s.user = u && typeof u === "object" ? (u as UserRecord) : null;
    } catch {
      s.user = null;
    }
    const stored = storage.getItem("vlm_password");
    if (stored === null || stored === "") return;
    if (stored.startsWith(SEALED_MARK)) {
      try {
        s.password = await call<string>("LegacyApp", "UnprotectSecret", stored.slice(SEALED_MARK.length));
      } catch {
        storage.removeItem("vlm_password");
      }
      return;
    }
    // An old plain value: use it, but never leave it readable in storage.
    storage.removeItem("vlm_password");
    s.password = stored;
    await rememberPassword();
  }

  // ---- back-end calls -------------------------------------------------

  async function serviceCall<T = Record<string, unknown>>(path: string, method = "GET", body?: unknown): Promise<T> {
    const noted = token;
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
      if (noted === token && noted !== "" && errorText(err).includes("HTTP 401:")) {
        if (s.state) s.state = { ...s.state, session_expired: true };
        // Polls keep meeting the 401: they must not push the same news over newer notes, nor
        // replace the fuller text that says the connection ended with it.
        if (!s.connectionError.includes(EXPIRED_TEXT)) setConnectionError(EXPIRED_TEXT);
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
        const noted = connEpoch;
        const st = await call<ConnectionStatus>("App", "Status");
        applyStatus(st, noted);
        return { running: s.connected, message: s.connected ? "已连接新服" : "未连接" } as T;
      }
      case "Disconnect":
        connEpoch++;
        await call("App", "Disconnect");
        connEpoch++;
        s.connected = false;
        return {} as T;
    }
    if (method.startsWith("Web") || TIMED_LEGACY.has(method)) return timed<T>(method, args);
    return legacyCall<T>(method, args);
  }

  function applyStatus(st: ConnectionStatus | null, noted: number) {
    if (noted !== connEpoch) return;
    const running = st?.running === true;
    if (running !== s.connected) {
      const ended = s.connected && !running;
      s.upKbs = 0;
      s.downKbs = 0;
      s.connected = running;
      void pollRate();
      // A connect or disconnect in progress reports its own outcome.
      if (ended && !s.connectBusy && !disconnecting) void explainEnd(st);
    }
    s.connectedNode = running && typeof st?.node === "string" ? st.node : "";
  }

  /**
   * The connection ended without the user asking (lease ran out, sign-in revoked, core
   * gone): find out why and say it where the connection's messages are shown.
   */
  async function explainEnd(st: ConnectionStatus | null): Promise<void> {
    const noted = connEpoch;
    const t = token;
    // A revoked sign-in or finished usage time shows in the state; its 401 marks the expiry.
    if (t && !s.state?.session_expired) await loadState().catch(() => {});
    if (noted !== connEpoch || t !== token || s.connected) return;
    // The back end zeroes the lease when it stops the core itself (lease expiry); a core that
    // exited on its own leaves the lease as it was.
    const lease = typeof st?.lease === "number" ? st.lease : 0;
    const cause: EndCause = s.state?.session_expired
      ? "session_expired"
      : !entitlementUsable(s.state)
        ? "time_used_up"
        : lease === 0
          ? "lease_ended"
          : "core_exited";
    const text = endedText(cause);
    setConnectionError(text);
    say(text, "error", "connection");
  }

  async function serviceLogin(account: string, password: string) {
    const ans = await call<Record<string, unknown>>("App", "Login", account, password);
    const t = typeof ans?.token === "string" ? ans.token : "";
    if (!t) throw new Error("登录失败：未返回令牌");
    setToken(t);
    s.state = null;
    const email = (typeof ans.email === "string" && ans.email ? ans.email : account).trim().toLowerCase();
    s.email = email;
    s.notifications = [];
    const seen = Number(storage.getItem(SEEN_KEY + email));
    notifySeen = Number.isSafeInteger(seen) && seen > 0 ? seen : 0;
    notifySince = notifySeen;
    if (typeof ans._api_root === "string" && ans._api_root) s.siteRoot = normalizeRoot(ans._api_root);
    void fetchNotifications();
    await loadState();
    legacyWarning = "";
    if (ans.legacy_success !== true) {
      const why = typeof ans.legacy_message === "string" && ans.legacy_message ? ans.legacy_message : "请稍后重试";
      legacyWarning = "新服已登录，原账户账单/客服会话暂不可用：" + why;
      say(legacyWarning, "error");
    }
    // The root that served the login, which the back end (and the account site) keeps using.
    const served = typeof ans._api_root === "string" ? normalizeRoot(ans._api_root) : "";
    return { success: true, token: t, user: { email: account }, root: served };
  }

  function loadState(): Promise<void> {
    if (!token) return Promise.resolve();
    // A load for an older token would only be dropped: a new session starts its own.
    if (stateInFlight && stateToken === token) return stateInFlight;
    const noted = token;
    stateToken = token;
    s.stateLoading = true;
    let load: Promise<void> | null = null;
    load = (async () => {
      try {
        const st = await serviceCall<ServiceState>("state");
        if (noted !== token) return;
        const expired = s.state?.session_expired === true;
        s.state = expired ? { ...st, session_expired: true } : st;
        s.selectedNode = reselect(nodesOf(st), s.selectedNode);
        const epoch = connEpoch;
        applyStatus(await call<ConnectionStatus>("App", "Status"), epoch);
      } finally {
        if (stateInFlight === load) {
          stateInFlight = null;
          s.stateLoading = false;
        }
      }
    })();
    stateInFlight = load;
    return load!;
  }

  /**
   * `quiet`: the caller (a repair) tells the outcome in its own place; the message line is
   * left alone, so no attempt's failure stands there over the work still going on.
   */
  async function connect(opts: { quiet?: boolean } = {}): Promise<void> {
    setConnectionError("");
    s.connectBusy = true;
    s.connectStartedAt = clock.now();
    const mine = ++connEpoch;
    try {
      if (stateInFlight) await stateInFlight.catch(() => {});
      await call("App", "Connect", token, s.protocol, s.selectedNode);
      if (stateInFlight) await stateInFlight.catch(() => {});
      await loadState();
      applyStatus(await call<ConnectionStatus>("App", "Status"), connEpoch);
      if (!opts.quiet) say(CONNECTED_TEXT, "success", "connection");
    } catch (err) {
      const text = errorText(err);
      setConnectionError(text);
      await loadState().catch(() => {});
      // The connect's own stop may have ended the earlier connection. A connect that a
      // disconnect cancelled leaves the line to that disconnect.
      if (!opts.quiet && !s.connected && messageOwner === "connection" && mine === connEpoch) say("连接失败：" + text, "error", "connection");
      throw err;
    } finally {
      s.connectBusy = false;
      connEpoch++;
    }
  }

  /**
   * Connects again for a saved change. A connect that fails must not strand the user: the
   * old setting is put back (`restore`) and the line connected as before. When that fails as
   * well the change was not the cause: it is made again (`redo`) and that failure thrown, as
   * is the first one when the old setting cannot be put back.
   */
  async function reconnectFor(change: {
    restore(): Promise<void>;
    redo(): Promise<void>;
  }): Promise<{ restored: false } | { restored: true; cause: unknown }> {
    let cause: unknown;
    try {
      await connect();
      return { restored: false };
    } catch (err) {
      cause = err;
    }
    try {
      await change.restore();
    } catch {
      throw cause;
    }
    try {
      await connect();
    } catch (err) {
      await change.redo().catch(() => {});
      throw err;
    }
    return { restored: true, cause };
  }

  /**
   * A back-end step that stops the connection itself on the way (starting an installer): the
   * end of the connection it causes is its own outcome, not an unexplained drop.
   */
  async function stoppingConnection<T>(fn: () => Promise<T>): Promise<T> {
    connEpoch++;
    disconnecting = true;
    try {
      const answer = await fn();
      connEpoch++;
      applyStatus(await call<ConnectionStatus>("App", "Status").catch(() => null), connEpoch);
      return answer;
    } finally {
      disconnecting = false;
      connEpoch++;
    }
  }

  async function disconnectNow(opts: { quiet?: boolean } = {}): Promise<void> {
    // A connect in progress has already stopped the earlier line: this ends it for good.
    const was = !opts.quiet && (s.connected || s.connectBusy);
    connEpoch++;
    disconnecting = true;
    try {
      await call("App", "Disconnect");
      s.connected = false;
      if (was) say(DISCONNECTED_TEXT, "info", "connection");
    } finally {
      disconnecting = false;
      connEpoch++;
    }
    await loadState();
  }

  // ---- sign-in and sign-out ------------------------------------------

  async function refreshRootOptions(): Promise<void> {
    try {
      const ans = await call<{ domains?: unknown }>("LegacyApp", "FetchRemoteDomainList");
      const list = Array.isArray(ans?.domains) ? ans.domains.map(normalizeRoot).filter((r) => r) : [];
      if (list.length === 0) return;
      s.rootOptions = list;
      const eff = effective();
      if (!eff || !list.includes(eff)) s.siteRoot = list[0]!;
      saveSettings();
    } catch {
      /* the options we have still work */
    }
  }

  /** After a successful login: the account-site warning if there was one, else the success. */
  function saySignedIn(): void {
    if (legacyWarning) say(legacyWarning, "error");
    else say("登录成功，当前域名：" + effective(), "success");
  }

  async function signIn(): Promise<void> {
    if (s.signingIn || s.autoSigningIn) return;
    // Nothing to check: the service would only answer that the account is wrong.
    if (!s.account.trim() || !s.password) {
      say(SIGN_IN_EMPTY_TEXT, "error");
      return;
    }
    s.signingIn = true;
    try {
      // The domain list can take many seconds to answer: say so from the first moment.
      say("正在获取可用域名…", "info");
      await refreshRootOptions();
      let lastError = "";
      for (const root of signInCandidates(effective(), s.rootOptions)) {
        say("正在登录：" + root, "info");
        try {
          const ans = await legacy<{ user?: UserRecord; root?: string }>("WebLogin", root, s.account.trim(), s.password);
          // Not the candidate tried but the root the back end reached: a failover during the
          // login moved it, and the account site follows it.
          s.siteRoot = ans.root || root;
          s.signedIn = true;
          s.user = ans.user ?? null;
          saveSettings();
          await rememberPassword();
          saySignedIn();
          await loadBalance();
          await refresh(true);
          return;
        } catch (err) {
          lastError = errorText(err);
        }
      }
      say("登录失败: " + lastError, "error");
    } finally {
      s.signingIn = false;
    }
  }

  /** Sign-in with the remembered password at start; a failure shows the form and why. */
  async function autoSignIn(): Promise<void> {
    s.autoSigningIn = true;
    say("正在自动登录…", "info");
    let lastError = "";
    try {
      await refreshRootOptions();
      for (const root of signInCandidates(effective(), s.rootOptions)) {
        try {
          const ans = await legacy<{ root?: string }>("WebLogin", root, s.account.trim(), s.password);
          s.siteRoot = ans.root || root;
          s.signedIn = true;
          if (!s.user) s.user = { name: s.account };
          saveSettings();
          saySignedIn();
          return;
        } catch (err) {
          lastError = errorText(err);
        }
      }
      s.signedIn = false;
      saveSettings();
      say("自动登录失败: " + (lastError || "没有可用的域名"), "error");
    } finally {
      s.autoSigningIn = false;
    }
  }

  /** Loads the site's balance text; answers why it failed, or "" when it did not. */
  async function loadBalance(): Promise<string> {
    if (!s.signedIn) return "";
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
    if (token) {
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

  async function signOut(): Promise<void> {
    s.page = "connection";
    connEpoch++;
    disconnecting = true;
    try {
      if (token) {
        const was = s.connected;
        await call("App", "Disconnect");
        s.connected = false;
        try {
          await serviceCall("logout", "POST", {});
        } catch (err) {
          if (!errorText(err).includes("HTTP 401:")) {
            // Still signed in, but no longer connected: the line must not say otherwise.
            if (was) say(DISCONNECTED_TEXT, "info", "connection");
            throw err;
          }
        }
        setToken("");
        s.state = null;
        s.email = "";
        s.notifications = [];
        notifySince = 0;
        notifySeen = 0;
        call("LegacyApp", "StopTaskbarFlash").catch(() => {});
      }
      if (s.connected) await legacy("Disconnect");
    } finally {
      disconnecting = false;
      connEpoch++;
    }
    s.signedIn = false;
    s.user = null;
    s.password = "";
    setConnectionError("");
    s.fallbackBalance = "-";
    // Nothing chosen or seen in this session carries over to the next account.
    s.selectedNode = "";
    s.protocol = "reality";
    s.connectedNode = "";
    s.upKbs = 0;
    s.downKbs = 0;
    legacyWarning = "";
    for (const fn of [...resetHooks]) fn();
    saveSettings();
    storage.removeItem("vlm_password");
    say("已退出网站登录", "success");
  }

  async function copySubscription(): Promise<void> {
    const sub = s.state?.subscription;
    if (!sub) return;
    try {
      await call("App", "Copy", effective() + sub);
      say("新服订阅已复制", "success");
      trace("subscription.copy");
    } catch (err) {
      setConnectionError(errorText(err));
    }
  }

  async function openSite(): Promise<void> {
    try {
      const ans = await legacy<{ success?: unknown; message?: unknown }>("WebOpenSite", effective(), "/auth/login");
      if (ans?.success === false) {
        say("打开网站失败：" + (typeof ans.message === "string" && ans.message ? ans.message : "请稍后重试"), "error");
      }
    } catch (err) {
      say("打开网站失败：" + errorText(err), "error");
    }
  }

  function setPage(page: Page): void {
    if (page !== s.page && s.message && messagePage && messagePage !== page) say("", "info");
    s.page = page;
    call("App", "SetPageLayout", page).catch(() => {});
    if (page === "routes") void reloadRoutes();
  }

  // ---- polls ------------------------------------------------------------

  async function pollStatus(): Promise<void> {
    try {
      await legacy("GetStatus");
    } catch {
      /* a missed poll is repaired by the next one */
    }
    for (const fn of statusHooks) fn();
  }

  async function pollRate(): Promise<void> {
    if (!s.connected) {
      s.upKbs = 0;
      s.downKbs = 0;
      return;
    }
    if (rateInFlight) return;
    rateInFlight = true;
    try {
      const r = await call<{ up_kbs?: unknown; down_kbs?: unknown }>("LegacyApp", "GetRealtimeSpeed");
      s.upKbs = cleanRate(r?.up_kbs);
      s.downKbs = cleanRate(r?.down_kbs);
    } catch {
      s.upKbs = 0;
      s.downKbs = 0;
    } finally {
      rateInFlight = false;
    }
  }

  async function fetchNotifications(): Promise<void> {
    if (!token || !effective() || notifyInFlight) return;
    notifyInFlight = true;
    const noted = token;
    try {
      const ans = await legacy<{ success?: unknown; items?: unknown; latest_id?: unknown }>(
        "WebUserMessages",
        effective(),
        notifySince,
      );
      if (noted !== token || ans?.success !== true) return;
      const since = notifySince;
      const fresh = (Array.isArray(ans.items) ? ans.items : []).filter(
        (i): i is NotificationItem =>
          !!i && typeof i === "object" && i.is_read !== true && typeof i.id === "number" && i.id > since,
      );
      const latest = ans.latest_id;
      if (typeof latest === "number" && Number.isSafeInteger(latest) && latest > since) notifySince = latest;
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
    if (item.id > notifySeen) {
      notifySeen = item.id;
      if (s.email) storage.setItem(SEEN_KEY + s.email, String(notifySeen));
    }
    if (effective() && item.id) serviceCall("notifications/read", "POST", { id: item.id }).catch(() => {});
  }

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
      if (!s.startupDone || s.refreshing || s.signingIn || s.connectBusy || stateInFlight) {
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
      if (token && !s.state?.session_expired) loadState().catch(() => trace("state.refresh.failed"));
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
    else if (hadMarker) {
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
      call<NodeTestResult[]>("App", "TestNodes", token, protocol, JSON.stringify(ids)).then((r) => (Array.isArray(r) ? r : [])),
    upload: () => call<{ id?: string; path?: string }>("App", "UploadDiagnostics", token, true),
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
    refresh,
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
