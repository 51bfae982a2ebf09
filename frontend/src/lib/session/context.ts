// What the session and its parts under this folder share: the state the screens read, the
// shared fields, the context each part is given, the types the parts hand one another and the
// texts more than one part writes. The parts import from here and never from one another or
// from the session, so the session's modules import one way: session.ts → parts → here.

import { reactive } from "vue";
import type { ServiceState } from "../account";
import type { NoteKind } from "../notes";
import type { Protocol } from "../repair";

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

/** Notification ids this e-mail has seen, under this key + e-mail. */
export const SEEN_KEY = "vlm_new_notice_v2:";

export const EXPIRED_TEXT = "新服登录已过期，请在账号区退出后重新登录。";

export const DISCONNECTED_TEXT = "已断开连接";

/** The back end names the missing right by this; the user is told in plain words instead. */
export function needsNetAdmin(text: string): boolean {
  return text.includes("CAP_NET_ADMIN");
}

export const NET_ADMIN_CONNECT_TEXT = "代理所有应用需要为核心授予一次网络管理权限：请点击「授予权限」，或关闭「代理所有应用」后重新连接";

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
  /**
   * The page's own clipboard, where the back end has none (a page served to a browser): a
   * copy counts as done only once this wrote it.
   */
  clipboard?: (text: string) => Promise<void>;
}

export type Page = "connection" | "billing" | "routes" | "settings" | "support" | "recharge";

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

export function sessionState(defaults: string[]) {
  return reactive({
    hasToken: false,
    signedIn: false,
    /** The account site took this account's sign-in: its billing and support chat are this account's. */
    siteSession: false,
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
    /**
     * The core lacks the right "代理所有应用" needs, so the grant is offered until it is made:
     * "connect" when a connect with the box ticked failed, "toggle" when ticking it was put
     * back (the grant then ticks it again).
     */
    netAdmin: "" as "" | "connect" | "toggle",
    notifications: [] as NotificationItem[],
    routeRows: [] as RouteRow[],
    routeError: "",
  });
}

export type SessionState = ReturnType<typeof sessionState>;

/** What the parts of one session read and write together; never handed to a screen. */
export interface SessionShared {
  // The token lives only here, never in reactive state that a view might dump.
  token: string;
  // Advanced when a connect or disconnect begins and ends: a status answer asked for before
  // then describes a connection that no longer is, and is dropped.
  connEpoch: number;
  disconnecting: boolean;
  // The message line says something about the connection ("已连接新服", why it ended): it
  // must follow the connection, or it would contradict the status beside it.
  messageOwner: "" | "connection";
  stateInFlight: Promise<void> | null;
  notifySince: number;
  notifySeen: number;
  hadMarker: boolean;
  defaults: string[];
}

/**
 * What the parts of a session are given. The functions of one part that another calls are
 * looked up when called, as the parts are made one after the other.
 */
export interface SessionContext {
  s: SessionState;
  call: CallFn;
  storage: KeyValueStore;
  clock: Clock;
  clipboard?: (text: string) => Promise<void>;
  shared: SessionShared;
  resetHooks: (() => void)[];
  statusHooks: (() => void)[];
  say(text: string, kind?: NoteKind, owner?: "" | "connection"): void;
  trace(action: string, fields?: Record<string, unknown>): void;
  setToken(t: string): void;
  setConnectionError(text: string): void;
  serviceCall<T = Record<string, unknown>>(path: string, method?: string, body?: unknown): Promise<T>;
  legacy<T = Record<string, unknown>>(method: string, ...args: unknown[]): Promise<T>;
  scheduleRefresh(): void;
  effective(): string;
  saveSettings(): void;
  loadState(): Promise<void>;
  loadBalance(): Promise<string>;
  refresh(silent?: boolean): Promise<void>;
  fetchNotifications(): Promise<void>;
  applyStatus(st: ConnectionStatus | null, noted: number): void;
}
