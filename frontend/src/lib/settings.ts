// The settings page: the service root, the password and the local diagnostics file. A root
// or password change that is taken ends the session, so its outcome is also put on the
// message line: the settings page itself is gone once the user is signed out.

import { reactive } from "vue";
import { errorText } from "./format";
import type { NoteKind } from "./notes";
import { normalizeRoot } from "./roots";
import type { CallFn, Session } from "./session";

export const PASSWORD_RULE_TEXT = "请填写当前密码，新密码至少8位且两次输入一致";

/** Whether a password change may be sent at all. */
export function passwordChangeOk(current: string, next: string, confirm: string): boolean {
  return current !== "" && [...next].length >= 8 && next === confirm;
}

export interface SettingsDeps {
  call: CallFn;
  /** Why the session cannot be ended right now (a connect or repair runs), or "". */
  hold: () => string;
}

export function createSettings(session: Session, deps: SettingsDeps) {
  const { call } = deps;
  const ss = session.s;
  const st = reactive({
    currentRoot: "",
    rootField: "",
    current: "",
    next: "",
    confirm: "",
    busy: false,
    status: "",
    statusKind: "info" as NoteKind,
    /** Why the root typed was not taken; shown beside its field. */
    rootError: "",
  });

  // Typed passwords never outlive the session they were typed in.
  session.onSessionReset(() => {
    st.current = "";
    st.next = "";
    st.confirm = "";
  });

  function status(text: string, kind: NoteKind, alsoLine = false): void {
    st.status = text;
    st.statusKind = kind;
    if (alsoLine) session.say(text, kind);
  }

  /** The root the back end uses now; the field follows it unless the user has typed in it. */
  async function readRoot(): Promise<string> {
    const before = st.currentRoot;
    try {
      const root = await call<string>("App", "GetAPIRoot");
      st.currentRoot = typeof root === "string" && root ? root : session.effective();
    } catch {
      st.currentRoot = session.effective();
    }
    if (st.rootField === before) st.rootField = st.currentRoot;
    return st.currentRoot;
  }

  /** The page was opened: show the root the back end uses now. */
  async function enter(): Promise<void> {
    st.status = "";
    st.rootError = "";
    st.rootField = st.currentRoot;
    await readRoot();
  }

  async function saveRoot(): Promise<void> {
    if (st.busy) return;
    st.busy = true;
    st.rootError = "";
    let signedOut = false;
    try {
      if (ss.connected || ss.connectBusy) throw new Error("请先断开连接再修改服务域名");
      const held = deps.hold();
      if (held) throw new Error(held);
      // The back end checks the root before it takes it; a root it refuses changes nothing,
      // so the user stays signed in on the old one.
      await call("App", "SetAPIRoot", st.rootField);
    } catch (err) {
      st.rootError = errorText(err);
      st.busy = false;
      return;
    }
    try {
      await session.signOut();
      signedOut = true;
      const root = await call<string>("App", "GetAPIRoot");
      st.currentRoot = typeof root === "string" ? root : "";
      const normal = normalizeRoot(st.currentRoot);
      if (normal) ss.siteRoot = normal;
      session.saveSettings();
      status("根域名已保存，请重新登录", "success", true);
    } catch (err) {
      status(errorText(err), "error", signedOut);
    } finally {
      st.busy = false;
    }
  }

  async function changePassword(): Promise<void> {
    if (st.busy) return;
    if (!passwordChangeOk(st.current, st.next, st.confirm)) {
      status(PASSWORD_RULE_TEXT, "error");
      return;
    }
    const held = deps.hold();
    if (held) {
      status(held, "error");
      return;
    }
    st.busy = true;
    let signedOut = false;
    try {
      // The account site follows the service root, which a failover may have moved since the
      // page was opened: the root shown is read again, so it is the one the request goes to.
      const root = await readRoot();
      // Not through the timed adapter: nothing of it is logged but a transport failure's cause.
      const ans = await session.legacyCall<{ success?: unknown; message?: unknown }>("WebChangePassword", [root, st.current, st.next]);
      if (ans?.success !== true) throw new Error(typeof ans?.message === "string" && ans.message ? ans.message : "密码修改失败");
      st.current = "";
      st.next = "";
      st.confirm = "";
      await session.signOut();
      signedOut = true;
      status("密码已修改，请重新登录", "success", true);
    } catch (err) {
      status(errorText(err), "error", signedOut);
    } finally {
      st.busy = false;
    }
  }

  async function saveDiagnostics(): Promise<void> {
    try {
      const path = await call<string>("App", "SaveDiagnostics");
      if (path) status("诊断已保存：" + path, "success", true);
    } catch (err) {
      status(errorText(err), "error", true);
    }
  }

  return { st, enter, readRoot, saveRoot, changePassword, saveDiagnostics, followed: () => ss.siteRoot };
}

export type Settings = ReturnType<typeof createSettings>;
