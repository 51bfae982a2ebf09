// Sign-in and the account-site roots. A sign-in tries every root the user could mean, the
// chosen one first, because the site is often reachable under only some of them; the root
// that answered is kept, as the back end and the account site go on using it. This owns
// the typed and the automatic sign-in, the service login that gives the session its token,
// sign-out with everything a session must forget, and the settings the next start
// restores, where the password is only ever stored sealed by the back end. The other parts
// of the session ask it for the effective root and to save the settings.

import { errorText, stripHttpPrefix, userText } from "../format";
import { effectiveRoot, MANUAL, normalizeRoot, parseRootOptions, signInCandidates } from "../roots";
import { DISCONNECTED_TEXT, EXPIRED_TEXT, SEEN_KEY } from "./context";
import type { SessionContext, UserRecord } from "./context";

export const SIGN_IN_EMPTY_TEXT = "请输入账号和密码";

export const SITE_SIGNED_OUT_TEXT = "账户站点未登录，账单和客服暂不可用";

/**
 * The service judged the account itself (a wrong password, a closed account): another root
 * would only say the same, after as many more waits.
 */
function refusedAccount(text: string): boolean {
  return /HTTP 40[13]:/.test(text);
}

// Protected values carry this mark so a value without it is known to be an
// old plain password that must be moved into the protected store.
const SEALED_MARK = "sealed:";

export function displayName(user: UserRecord | null): string {
  return user?.name || user?.email || user?.username || "已登录用户";
}

export function createSignIn(ctx: SessionContext) {
  const { s, call, storage, shared, resetHooks, say, setToken, setConnectionError, serviceCall, legacy } = ctx;
  const { loadState, loadBalance, refresh, fetchNotifications } = ctx;
  // What the last service login said about the account site; kept visible after sign-in.
  let legacyWarning = "";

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
      const untouched = s.rootOptions.join("|") === shared.defaults.join("|");
      shared.defaults = list;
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
    else s.siteRoot = base || s.rootOptions[0] || shared.defaults[0] || "";
    s.account = storage.getItem("vlm_account") ?? "";
    // Only a service token makes a session; the marker just says there was one.
    shared.hadMarker = !!storage.getItem("vlm_token");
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
    shared.notifySeen = Number.isSafeInteger(seen) && seen > 0 ? seen : 0;
    shared.notifySince = shared.notifySeen;
    if (typeof ans._api_root === "string" && ans._api_root) s.siteRoot = normalizeRoot(ans._api_root);
    void fetchNotifications();
    await loadState();
    legacyWarning = "";
    s.siteSession = ans.legacy_success === true;
    if (ans.legacy_success !== true) {
      const why = typeof ans.legacy_message === "string" && ans.legacy_message ? userText(ans.legacy_message) : "请稍后重试";
      legacyWarning = "新服已登录，原账户账单/客服会话暂不可用：" + why;
      say(legacyWarning, "error");
    }
    // The root that served the login, which the back end (and the account site) keeps using.
    const served = typeof ans._api_root === "string" ? normalizeRoot(ans._api_root) : "";
    return { success: true, token: t, user: { email: account }, root: served };
  }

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
          if (refusedAccount(lastError)) break;
        }
      }
      say("登录失败: " + stripHttpPrefix(lastError), "error");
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
          if (refusedAccount(lastError)) break;
        }
      }
      s.signedIn = false;
      saveSettings();
      say("自动登录失败: " + (stripHttpPrefix(lastError) || "没有可用的域名"), "error");
    } finally {
      s.autoSigningIn = false;
    }
  }

  async function signOut(): Promise<void> {
    s.page = "connection";
    shared.connEpoch++;
    shared.disconnecting = true;
    try {
      if (shared.token) {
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
        shared.notifySince = 0;
        shared.notifySeen = 0;
        call("LegacyApp", "StopTaskbarFlash").catch(() => {});
      }
      if (s.connected) await legacy("Disconnect");
    } finally {
      shared.disconnecting = false;
      shared.connEpoch++;
    }
    s.signedIn = false;
    s.siteSession = false;
    s.netAdmin = "";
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

  /**
   * The service session expired while the user stays in the client (often connected): the
   * same account signs in again in place, so billing can be stopped and the connection's
   * lease renewed, without the sign-out that would end the connection. Without a password
   * to sign in with, only the form can do it.
   */
  async function signInAgain(): Promise<void> {
    if (s.signingIn || s.autoSigningIn || !s.signedIn) return;
    if (!s.password || !s.account.trim()) {
      say("请退出后重新登录", "error");
      return;
    }
    s.signingIn = true;
    try {
      let lastError = "";
      for (const root of signInCandidates(effective(), s.rootOptions)) {
        say("正在重新登录：" + root, "info");
        try {
          const ans = await legacy<{ root?: string }>("WebLogin", root, s.account.trim(), s.password);
          s.siteRoot = ans.root || root;
          // Only the expiry's own note goes: why a connection ended meanwhile stays beside it.
          if (s.connectionError === EXPIRED_TEXT) setConnectionError("");
          saveSettings();
          saySignedIn();
          await loadBalance();
          return;
        } catch (err) {
          lastError = errorText(err);
          if (refusedAccount(lastError)) break;
        }
      }
      say("重新登录失败: " + stripHttpPrefix(lastError), "error");
    } finally {
      s.signingIn = false;
    }
  }

  /**
   * Signs in to the account site again for the signed-in account, when the sign-in could not
   * reach it: the way back to billing and support without signing out.
   */
  async function siteSignIn(): Promise<boolean> {
    if (!s.signedIn) return false;
    if (!s.password || !s.account.trim()) {
      say("账户站点登录需要密码，请退出后重新登录", "error");
      return false;
    }
    try {
      const root = await call<string>("App", "GetAPIRoot").catch(() => effective());
      const ans = await call<{ success?: unknown; message?: unknown }>("LegacyApp", "WebLogin", root || effective(), s.account.trim(), s.password);
      if (ans?.success === true) {
        s.siteSession = true;
        legacyWarning = "";
        say("账户站点已登录", "success");
        return true;
      }
      const why = typeof ans?.message === "string" && ans.message ? userText(ans.message) : "请稍后重试";
      say("账户站点登录失败：" + why, "error");
    } catch (err) {
      say("账户站点登录失败：" + errorText(err), "error");
    }
    return false;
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

  return {
    effective,
    saveSettings,
    adoptBuildRoots,
    restoreSettings,
    serviceLogin,
    refreshRootOptions,
    signIn,
    autoSignIn,
    signOut,
    signInAgain,
    siteSignIn,
    openSite,
  };
}
