// The version chip and the update banner: the check at start and on request, the download
// with its progress events, the install, and the download page when no package is offered.

import { reactive } from "vue";
import { errorText } from "./format";
import type { Session } from "./session";

export interface UpdateCheck {
  has_update?: unknown;
  download_url?: unknown;
  message?: unknown;
  current_version?: unknown;
  latest_version?: unknown;
  source?: unknown;
}

export interface UpdateView {
  current: string;
  /** With its leading "v". */
  latest: string;
  status: string;
  hasUpdate: boolean;
  url: string;
  downloading: boolean;
  progress: number;
  installer: string;
  checking: boolean;
  /** "忽略" was chosen: the chip no longer offers this update. */
  hidden?: boolean;
  /** The installer of this download was started: a second click must not start it again. */
  launched?: boolean;
}

export interface UpdateDeps {
  on(name: string, handler: (data: unknown) => void): () => void;
  /** A notice the user must acknowledge. */
  alert(text: string): void;
  /** Asks in the page; resolves true when the user chose `ok`. */
  confirm(text: string, ok: string): Promise<boolean>;
}

export const INSTALL_DISCONNECT_TEXT = "安装更新会断开当前连接，是否继续？";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function chipLabel(u: UpdateView): string {
  if (u.checking) return "检查中...";
  if (u.downloading) return "下载 " + u.progress + "%";
  if (u.hidden || !u.hasUpdate) return "检查更新";
  if (u.launched) return "安装程序已启动";
  if (u.installer) return "立即安装";
  return "升级";
}

export function chipTooltip(u: UpdateView): string {
  if (u.hasUpdate && !u.hidden) return "点击升级到 " + (u.latest || "新版本") + "（当前 v" + u.current + "）";
  if (u.status) return u.status;
  return "点击检查更新（当前 v" + u.current + "）";
}

/** Takes a check result into the view; answers the status message. */
export function takeCheck(u: UpdateView, r: UpdateCheck | null | undefined): string {
  const current = str(r?.current_version);
  if (current) u.current = current;
  const latest = str(r?.latest_version);
  // A package downloaded for another version is not this offer's.
  const before = u.latest;
  if (latest) u.latest = "v" + latest;
  const source = str(r?.source);
  u.status = str(r?.message) + (source ? "（来源 " + source + "）" : "");
  u.hasUpdate = r?.has_update === true;
  u.url = str(r?.download_url);
  if (!u.hasUpdate || (before && latest && "v" + latest !== before)) {
    u.installer = "";
    u.progress = 0;
  }
  u.launched = false;
  return u.status;
}

export function createUpdater(session: Session, deps: UpdateDeps) {
  const u = reactive({
    current: "",
    latest: "",
    status: "",
    hasUpdate: false,
    url: "",
    downloading: false,
    progress: 0,
    installer: "",
    checking: false,
    installing: false,
    /** "忽略" hides the banner until the next check result. */
    hidden: false,
    launched: false,
  });

  async function runCheck(userStarted: boolean): Promise<void> {
    if (u.checking) return;
    u.checking = true;
    if (userStarted) session.say("正在检查更新...");
    try {
      const r = await session.legacy<UpdateCheck>("CheckUpdate");
      const status = takeCheck(u, r);
      u.hidden = false;
      if (userStarted) session.say(status, "info");
    } catch (err) {
      if (userStarted) session.say("检查更新出错: " + errorText(err), "error");
    } finally {
      u.checking = false;
    }
  }

  async function download(): Promise<void> {
    if (!u.url || u.downloading) return;
    u.downloading = true;
    u.progress = 0;
    u.installer = "";
    const off = deps.on("update:progress", (data) => {
      const n = typeof data === "number" ? data : Number.NaN;
      if (Number.isFinite(n)) u.progress = Math.min(100, Math.max(0, Math.floor(n)));
    });
    try {
      const r = await session.legacy<{ done?: unknown; file_path?: unknown; message?: unknown }>("DownloadUpdate", u.url);
      const path = str(r?.file_path);
      if (r?.done === true && path) {
        u.progress = 100;
        u.installer = path;
      } else {
        deps.alert("下载失败：" + (str(r?.message) || "未知错误"));
      }
    } catch (err) {
      deps.alert("下载出错：" + errorText(err));
    } finally {
      off();
      u.downloading = false;
    }
  }

  async function install(): Promise<void> {
    if (!u.installer || u.installing || u.launched) return;
    u.installing = true;
    try {
      // The offer may have been withdrawn, or replaced by a newer one, since the download.
      // Without an answer the package already checked at download is still installed.
      const path = u.installer;
      try {
        takeCheck(u, await session.legacy<UpdateCheck>("CheckUpdate"));
        u.hidden = false;
      } catch {
        /* offline: what was downloaded and checked stands */
      }
      if (u.installer !== path) {
        session.say(u.hasUpdate ? "有更新的版本 " + u.latest + "，请重新下载" : "该更新已撤回，无需安装" + (u.status ? "：" + u.status : ""), "info");
        return;
      }
      const wasConnected = session.s.connected || session.s.connectBusy;
      if (wasConnected && !(await deps.confirm(INSTALL_DISCONNECT_TEXT, "断开并安装"))) return;
      // The back end ends a running connection before the installer starts.
      const answer = await session.stoppingConnection(() => session.legacy<unknown>("RunInstaller", path));
      if (typeof answer === "string" && answer) deps.alert(answer);
      else {
        u.launched = true;
        session.say(wasConnected ? "已断开连接，安装程序已启动" : "安装程序已启动", "success");
      }
    } catch (err) {
      session.say("安装失败：" + errorText(err), "error");
    } finally {
      u.installing = false;
    }
  }

  async function openDownloadPage(): Promise<void> {
    const root = session.effective();
    if (!root) {
      session.say("请前往官网下载最新版本");
      return;
    }
    try {
      const ans = await session.legacy<{ success?: unknown; message?: unknown }>("WebOpenSite", root, "/download");
      if (ans?.success === false) session.say("打开网站失败：" + (str(ans.message) || "请稍后重试"), "error");
    } catch (err) {
      session.say("打开网站失败：" + errorText(err), "error");
    }
  }

  function chipClick(): void {
    // An ignored offer is not taken up from the chip: a click asks again.
    if (u.hidden || !u.hasUpdate) void runCheck(true);
    else if (u.launched) session.say("安装程序已启动，请按安装程序的提示完成更新", "info");
    else if (u.installer) void install();
    else void (u.url ? download() : openDownloadPage());
  }

  async function start(): Promise<void> {
    try {
      const v = await session.legacy<unknown>("AppVersion");
      if (typeof v === "string" && v) u.current = v;
    } catch {
      /* the chip waits for a check result to name the version */
    }
  }

  session.onStarted(() => {
    void start();
    void runCheck(false);
  });

  return {
    u,
    label: () => chipLabel(u),
    tooltip: () => chipTooltip(u),
    check: () => runCheck(true),
    download,
    install,
    openDownloadPage,
    chipClick,
    ignore: () => {
      if (!u.downloading) u.hidden = true;
    },
  };
}

export type Updater = ReturnType<typeof createUpdater>;
