// The routing page's flows (rule editors, moving a site to the other list, the capture
// switch, the routing mode), the network diagnosis with its dialog, and the environment
// warnings. Every change is saved by the back end first and then applied by reconnecting
// when a connection runs.

import { reactive } from "vue";
import { errorText } from "./format";
import type { NoteKind } from "./notes";
import { routingModeName } from "./routes";
import type { RouteFilter } from "./routes";
import { RESTORED_TEXT, needsNetAdmin } from "./session";
import type { LocalState, RouteRow, Session } from "./session";

export interface DiagnosticCheck {
  name?: string;
  ok?: boolean;
  level?: string;
  message?: string;
  advice?: string;
}

export interface DiagnosticResult {
  running?: boolean;
  healthy?: boolean;
  mode?: string;
  summary?: string;
  checks?: DiagnosticCheck[];
  needs_restart?: boolean;
}

export type Editor = "" | "proxy" | "direct";
export type Route = "proxy" | "direct";

/** The dialog's look: nothing to judge while disconnected, else the verdict. */
export function diagnosisTone(result: DiagnosticResult | null, connected: boolean): "idle" | "healthy" | "bad" | "unknown" {
  if (!connected) return "idle";
  if (!result) return "unknown";
  return result.healthy === true ? "healthy" : "bad";
}

/** The mark before a check: passed, a note, or a problem. */
export function checkMark(c: DiagnosticCheck): string {
  if (c.ok === true) return "✓";
  return c.level === "info" ? "i" : "!";
}

/** A TUN check passed: the whole machine is captured. */
export function tunUp(result: DiagnosticResult | null): boolean {
  return (result?.checks ?? []).some((c) => !!c && typeof c.name === "string" && c.name.includes("TUN") && c.ok === true);
}

function asResult(v: unknown): DiagnosticResult {
  const r = (v && typeof v === "object" ? v : {}) as DiagnosticResult;
  return { ...r, checks: Array.isArray(r.checks) ? r.checks.filter((c) => !!c && typeof c === "object") : [] };
}

export const NET_ADMIN_TOGGLE_TEXT = "核心需要一次网络管理权限，请点击「授予权限」，授予后会自动重新开启";

export function createRouting(session: Session) {
  const ss = session.s;
  const r = reactive({
    filter: "all" as RouteFilter,
    search: "",
    editor: "" as Editor,
    proxyText: "",
    directText: "",
    saving: false,
    /** A capture or mode change is being saved and applied. */
    applying: false,
    rowBusy: false,
    diagnosis: null as DiagnosticResult | null,
    diagnosisOpen: false,
    /** Messages newer than this are shown inside the open dialog, which covers the line. */
    diagnosisFloor: 0,
    diagnosing: false,
    uploading: false,
    warnings: [] as string[],
    showWarnings: false,
    /**
     * Rows the user moved: the reconnect that applies a move starts the core's log anew, so
     * the site would leave the table until it is visited again. Kept until the log has it.
     */
    moved: [] as RouteRow[],
  });

  const say = (text: string, kind: NoteKind = "info") => session.say(text, kind);

  function takeLocal(local: LocalState): void {
    session.applyLocal(local);
    r.proxyText = ss.proxyDomains;
    r.directText = ss.directDomains;
  }

  /**
   * Reconnects when connected, so a saved change takes effect; a reconnect that fails puts
   * the old setting back and connects as before (the session's `reconnectFor`), and the line
   * says both. Answers "idle" (nothing to apply), "applied", "restored" or "failed" (said
   * through `failed`).
   */
  async function applyChange(change: {
    what: string;
    restore: () => Promise<LocalState>;
    redo: () => Promise<LocalState>;
    failed: (err: unknown) => void;
    /** Why it did not take effect in the user's words, when the cause's own text is not. */
    explain?: (cause: string) => string;
  }): Promise<"idle" | "applied" | "restored" | "failed"> {
    if (!ss.hasToken || !ss.connected) return "idle";
    try {
      const r = await session.reconnectFor({
        restore: async () => takeLocal(await change.restore()),
        redo: async () => takeLocal(await change.redo()),
      });
      if (!r.restored) return "applied";
      const cause = errorText(r.cause);
      say(change.what + RESTORED_TEXT + (change.explain?.(cause) ?? cause), "error");
      return "restored";
    } catch (err) {
      change.failed(err);
      return "failed";
    }
  }

  /** A reconnect that failed: the line says so instead of the "reloading" note before it. */
  function reconnectFailed(err: unknown): void {
    session.say("连接失败：" + errorText(err), "error", "connection");
  }

  /** Both lists as they are now, to put back when a change of them breaks the line. */
  function rulesNow(): () => Promise<LocalState> {
    const proxy = ss.proxyDomains;
    const direct = ss.directDomains;
    return () => session.legacy<LocalState>("SaveRuleTexts", proxy, direct);
  }

  // ---- editors ----------------------------------------------------------

  function openEditor(kind: Route): void {
    if (r.editor !== kind) {
      r.proxyText = ss.proxyDomains;
      r.directText = ss.directDomains;
    }
    r.editor = kind;
  }

  function closeEditor(): void {
    r.editor = "";
  }

  async function saveEditor(): Promise<void> {
    const kind = r.editor;
    if (!kind || r.saving) return;
    r.saving = true;
    const connected = ss.hasToken && ss.connected;
    const label = kind === "proxy" ? "代理规则" : "直连规则";
    const restore = rulesNow();
    try {
      let local: LocalState;
      try {
        local =
          kind === "proxy"
            ? await session.legacy<LocalState>("SaveRuleTexts", r.proxyText, ss.directDomains)
            : await session.legacy<LocalState>("SaveRuleTexts", ss.proxyDomains, r.directText);
      } catch (err) {
        say("保存规则失败：" + errorText(err), "error");
        return;
      }
      takeLocal(local);
      r.editor = "";
      say(label + (connected ? "已保存，正在重新加载..." : "已保存"), connected ? "info" : "success");
      const saved = rulesNow();
      const done = await applyChange({ what: label, restore, redo: saved, failed: reconnectFailed });
      void session.reloadRoutes();
      if (done === "applied") say(label + "已保存并生效", "success");
    } finally {
      r.saving = false;
    }
  }

  // ---- rows -------------------------------------------------------------

  async function moveRow(row: RouteRow, target: Route): Promise<void> {
    const root = typeof row.root === "string" ? row.root : "";
    if (!root || r.rowBusy) return;
    r.rowBusy = true;
    const connected = ss.hasToken && ss.connected;
    const restore = rulesNow();
    try {
      let local: LocalState;
      try {
        local = await session.legacy<LocalState>("SetDomainRoute", root, target);
      } catch (err) {
        say("保存规则失败：" + errorText(err), "error");
        return;
      }
      takeLocal(local);
      const kept: RouteRow = { ...row, root, decision: target, source: target === "direct" ? "手工直连" : "手工代理" };
      r.moved = [kept, ...r.moved.filter((m) => m.root !== root)];
      say(root + " 已加入" + (target === "direct" ? "直连" : "代理") + "规则", connected ? "info" : "success");
      const done = await applyChange({
        what: root + (target === "direct" ? " 改为直连" : " 改为代理"),
        restore,
        redo: () => session.legacy<LocalState>("SetDomainRoute", root, target),
        failed: reconnectFailed,
      });
      // Put back: the row is as the log tells it again.
      if (done === "restored" || done === "failed") r.moved = r.moved.filter((m) => m.root !== root);
      await session.reloadRoutes();
      if (done === "applied") say(root + " 规则已保存并生效", "success");
    } finally {
      r.rowBusy = false;
    }
  }

  // ---- capture and routing mode -------------------------------------------

  async function setProxyAllApps(on: boolean): Promise<void> {
    if (r.applying) return;
    dropDiagnosis();
    r.applying = true;
    try {
      let local: LocalState;
      try {
        local = await session.legacy<LocalState>("SetProxyAllApps", on);
      } catch (err) {
        say("保存设置失败：" + errorText(err), "error");
        return;
      }
      takeLocal(local);
      // Without the box the right is not needed any more.
      if (!on) ss.netAdmin = "";
      if (!ss.connected) {
        say(on ? "已开启代理所有应用，下次连接时生效" : "已关闭代理所有应用，下次连接时生效", "success");
        return;
      }
      say(on ? "正在开启代理所有应用..." : "正在切换回系统代理模式...");
      try {
        const done = await applyChange({
          what: on ? "代理所有应用" : "关闭代理所有应用",
          restore: () => session.legacy<LocalState>("SetProxyAllApps", !on),
          redo: () => session.legacy<LocalState>("SetProxyAllApps", on),
          failed: (err) => say("代理模式切换失败：" + errorText(err), "error"),
          // The box is off again: the way on is the grant, which ticks it again by itself.
          explain: (cause) => {
            if (!on || !needsNetAdmin(cause)) return cause;
            ss.netAdmin = "toggle";
            session.setConnectionError("");
            return NET_ADMIN_TOGGLE_TEXT;
          },
        });
        if (done !== "applied") return;
        const result = asResult(await session.legacy<DiagnosticResult>("CheckConnectivity"));
        showDiagnosis(result);
        const name = routingModeName(ss.routingMode);
        if (!on) say("已切回系统代理模式（分流仍为" + name + "）：只接管浏览器等支持代理的程序", "success");
        else if (tunUp(result)) say("已切换到 TUN 全局接管（分流仍为" + name + "）：现在所有程序的流量都会被接管", "success");
        else say("已重连，但未检测到 TUN 网卡，请查看诊断提示", "error");
      } catch (err) {
        say("代理模式切换失败：" + errorText(err), "error");
      }
    } finally {
      r.applying = false;
    }
  }

  async function setRoutingMode(mode: string): Promise<void> {
    if (r.applying) return;
    r.applying = true;
    const before = ss.routingMode;
    try {
      let local: LocalState;
      try {
        local = await session.legacy<LocalState>("SetRoutingMode", mode);
      } catch (err) {
        say("保存设置失败：" + errorText(err), "error");
        return;
      }
      takeLocal(local);
      const name = routingModeName(ss.routingMode);
      if (!(ss.hasToken && ss.connected)) {
        say("已切换为" + name + "，下次连接时生效", "success");
        return;
      }
      say("已切换为" + name + "，正在重新加载...");
      const done = await applyChange({
        what: "切换为" + name,
        restore: () => session.legacy<LocalState>("SetRoutingMode", before || "rule_v4"),
        redo: () => session.legacy<LocalState>("SetRoutingMode", mode),
        failed: reconnectFailed,
      });
      if (done === "applied") say("已切换为" + name + "并生效", "success");
    } finally {
      r.applying = false;
    }
  }

  // ---- diagnosis ----------------------------------------------------------

  function showDiagnosis(result: DiagnosticResult): void {
    r.diagnosis = result;
    r.diagnosisOpen = true;
    r.diagnosisFloor = ss.messageSeq;
  }

  function dropDiagnosis(): void {
    r.diagnosis = null;
    r.diagnosisOpen = false;
  }

  async function diagnose(): Promise<void> {
    if (r.diagnosing) return;
    r.diagnosing = true;
    say("正在诊断网络...");
    try {
      const result = asResult(await session.legacy<DiagnosticResult>("CheckConnectivity"));
      showDiagnosis(result);
      if (typeof result.summary === "string" && result.summary) {
        say(result.summary, result.healthy === true ? "success" : result.running === false ? "info" : "error");
        // The summary is the dialog's title already.
        r.diagnosisFloor = ss.messageSeq;
      }
    } catch (err) {
      say("网络诊断失败：" + errorText(err), "error");
    } finally {
      r.diagnosing = false;
    }
  }

  async function uploadDiagnostics(): Promise<void> {
    if (r.uploading) return;
    r.uploading = true;
    try {
      const ans = await session.backend.upload();
      say("诊断日志已上传，客服可查看，编号 " + String(ans?.id ?? "").slice(0, 8), "success");
    } catch (err) {
      say("诊断日志上传失败：" + errorText(err), "error");
    } finally {
      r.uploading = false;
    }
  }

  /** The line's message when it is newer than the dialog, for showing inside it. */
  function diagnosisNote(): { text: string; kind: NoteKind } | null {
    return ss.message && ss.messageSeq > r.diagnosisFloor ? { text: ss.message, kind: ss.messageKind } : null;
  }

  // ---- environment ----------------------------------------------------------

  async function checkEnvironment(): Promise<void> {
    try {
      const env = await session.legacy<{ has_issues?: unknown; warnings?: unknown }>("CheckEnvironment");
      const warnings = Array.isArray(env?.warnings) ? env.warnings.filter((w): w is string => typeof w === "string") : [];
      if (env?.has_issues === true && warnings.length > 0) {
        r.warnings = warnings;
        r.showWarnings = true;
      }
    } catch {
      /* only a warning banner depends on it */
    }
  }

  function dismissWarnings(): void {
    r.showWarnings = false;
    r.warnings = [];
  }

  session.onStarted(() => void checkEnvironment());
  // A result about a connection that is gone would mislead.
  session.onStatus(() => {
    if (!ss.connected && r.diagnosis) dropDiagnosis();
  });
  session.onSessionReset(() => {
    dropDiagnosis();
    r.editor = "";
    r.moved = [];
  });

  /** The table's rows: the log's, and before them the rows moved since that it lacks. */
  function rows(): RouteRow[] {
    const inLog = new Set(ss.routeRows.map((x) => x?.root));
    return [...r.moved.filter((m) => !inLog.has(m.root)), ...ss.routeRows];
  }

  return {
    r,
    rows,
    openEditor,
    closeEditor,
    saveEditor,
    moveRow,
    setProxyAllApps,
    setRoutingMode,
    diagnose,
    uploadDiagnostics,
    closeDiagnosis: () => void (r.diagnosisOpen = false),
    diagnosisNote,
    checkEnvironment,
    dismissWarnings,
    refresh: () => session.reloadRoutes(),
  };
}

export type Routing = ReturnType<typeof createRouting>;
