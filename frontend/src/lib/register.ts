// The registration dialog with the site's anti-bot challenges. A site that asks for its web
// check gets its own registration page in the browser; otherwise the dialog shows a 4-digit
// image or a "smart" question and sends the form through the back end.

import { reactive } from "vue";
import { errorText } from "./format";
import type { Session } from "./session";

export type ChallengeKind = "digit4" | "smart";

const BASE64 = /^[A-Za-z0-9+/]+={0,2}$/;

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function reason(ans: { message?: unknown } | null | undefined, fallback: string): string {
  return typeof ans?.message === "string" && ans.message ? ans.message : fallback;
}

/** What the form lacks before it may be sent, or "" when it is complete. */
export function registrationProblem(f: { account: string; password: string; confirm: string; kind: ChallengeKind; code: string; choice: number | null }): string {
  if (!f.account.trim() || !f.password) return "账号和密码不能为空";
  if (f.password !== f.confirm) return "两次密码不一致";
  if (f.kind === "digit4" && f.code.trim().length !== 4) return "请输入 4 位图形验证码";
  if (f.kind === "smart" && f.choice === null) return "请选择一个答案";
  return "";
}

export const CHECK_FAILED_TEXT = "无法加载注册验证，请点击“重试”：";

/**
 * Why the anti-bot settings are not usable, or null when they are. A failed request comes
 * back as the site's error object (or `success` false), not as settings: showing the image
 * form for it would hide that the site's real check is unknown.
 */
export function configFailure(cfg: unknown): string | null {
  if (!cfg || typeof cfg !== "object" || Array.isArray(cfg)) return "请稍后重试";
  const c = cfg as Record<string, unknown>;
  if (c.success === false) return reason(c, "请稍后重试");
  if (typeof c.error === "string" && c.error) return c.error;
  if (c.success !== true && !("captcha_mode" in c) && !("turnstile_enabled" in c)) return "请稍后重试";
  return null;
}

export function createRegistration(session: Session) {
  const r = reactive({
    open: false,
    account: "",
    password: "",
    confirm: "",
    invite: "",
    kind: "digit4" as ChallengeKind,
    code: "",
    /** The image as a data address, or "" while there is none. */
    image: "",
    challengeId: "",
    question: "",
    options: [] as string[],
    choice: null as number | null,
    error: "",
    /** Loading the check or a challenge, or submitting: the buttons wait. */
    busy: false,
    /** Only the submit itself reads "提交中...". */
    submitting: false,
    /** The site's settings came and the form for its challenge shows. */
    ready: false,
    /** The site's anti-bot settings could not be read: the dialog offers "重试". */
    checkFailed: false,
    /** Bumped with every new challenge, so the view can put the cursor back into the code. */
    challengeSeq: 0,
    /** A registration was refused: the site's own registration page is offered. */
    siteOffer: false,
  });
  let root = "";

  /** Nothing of the last challenge shows while the next one is asked for. */
  function forgetChallenge(): void {
    r.code = "";
    r.image = "";
    r.choice = null;
    r.challengeId = "";
    r.question = "";
    r.options = [];
  }

  async function openDialog(): Promise<void> {
    if (r.busy) return;
    r.error = "";
    r.siteOffer = false;
    r.account = "";
    r.password = "";
    r.confirm = "";
    r.open = true;
    await loadCheck();
  }

  /** The site's anti-bot settings, then its challenge; "重试" runs it again after a failure. */
  async function loadCheck(): Promise<void> {
    if (r.busy) return;
    r.error = "";
    r.ready = false;
    r.checkFailed = false;
    forgetChallenge();
    r.busy = true;
    try {
      await session.refreshRootOptions();
      root = session.effective();
      const cfg = await session.legacy<{ turnstile_enabled?: unknown; captcha_mode?: unknown }>("WebAntibotConfig", root);
      const failed = configFailure(cfg);
      if (failed !== null) {
        // Without the site's settings the dialog cannot know which check it asks for.
        r.checkFailed = true;
        r.error = CHECK_FAILED_TEXT + failed;
        return;
      }
      if (cfg?.turnstile_enabled === true) {
        r.open = false;
        session.say("当前需要网页验证，已为你打开注册页面", "info");
        const failed = await openSitePage();
        // The dialog is closed: the line is the only place left to tell it.
        if (failed) session.say(failed, "error");
        return;
      }
      r.kind = cfg?.captcha_mode === "smart" ? "smart" : "digit4";
      r.ready = true;
      await loadChallenge();
    } catch (err) {
      r.checkFailed = true;
      r.error = CHECK_FAILED_TEXT + errorText(err);
    } finally {
      r.busy = false;
    }
  }

  /** The site's own registration page in the browser; answers why it failed, or "". */
  async function openSitePage(): Promise<string> {
    try {
      const ans = await session.legacy<{ success?: unknown; message?: unknown }>("WebOpenSite", root || session.effective(), "/auth/register");
      if (ans?.success !== true) throw new Error(reason(ans, "请重试"));
      return "";
    } catch (err) {
      return "浏览器打开失败：" + errorText(err);
    }
  }

  /** From a refused registration to the site's own page, which creates accounts. */
  async function openSiteRegistration(): Promise<void> {
    if (r.busy) return;
    r.busy = true;
    try {
      const failed = await openSitePage();
      r.error = failed || "已在浏览器打开网站注册页面，注册后回到这里登录";
    } finally {
      r.busy = false;
    }
  }

  function close(): void {
    r.open = false;
    r.password = "";
    r.confirm = "";
  }

  /** A fresh challenge of the current kind; failures end up in the dialog's error line. */
  async function loadChallenge(): Promise<void> {
    r.error = "";
    r.challengeSeq++;
    try {
      if (r.kind === "digit4") {
        r.code = "";
        r.image = "";
        const ans = await session.legacy<{ success?: unknown; message?: unknown; content?: unknown }>("WebCaptchaImage", root);
        const b64 = text(ans?.content);
        if (ans?.success !== true) throw new Error(reason(ans, "验证码加载失败"));
        if (!BASE64.test(b64)) throw new Error("验证码加载失败");
        r.image = "data:image/png;base64," + b64;
      } else {
        r.choice = null;
        r.challengeId = "";
        r.question = "";
        r.options = [];
        const ans = await session.legacy<{ success?: unknown; message?: unknown; challenge?: unknown }>("WebSmartChallenge", root);
        const ch = ans?.challenge as { challenge_id?: unknown; question_zh?: unknown; options_zh?: unknown } | undefined;
        const id = ch && typeof ch === "object" ? ch.challenge_id : undefined;
        if (id === undefined || id === null || id === "") throw new Error(reason(ans, "验证题加载失败"));
        r.challengeId = String(id);
        r.question = text(ch!.question_zh);
        r.options = Array.isArray(ch!.options_zh) ? ch!.options_zh.map((o) => String(o)) : [];
      }
    } catch (err) {
      r.error = errorText(err);
    }
  }

  /** "换一个" and a click on the image. */
  async function newChallenge(): Promise<void> {
    if (r.busy || !r.ready) return;
    r.busy = true;
    try {
      await loadChallenge();
    } finally {
      r.busy = false;
    }
  }

  async function submit(): Promise<void> {
    if (r.busy || !r.ready) return;
    r.error = "";
    const problem = registrationProblem(r);
    if (problem) {
      r.error = problem;
      return;
    }
    r.busy = true;
    r.submitting = true;
    const smart = r.kind === "smart";
    const account = r.account.trim();
    try {
      const ans = await session.legacy<{ success?: unknown; message?: unknown }>(
        "WebRegister",
        root,
        account,
        r.password,
        r.confirm,
        smart ? r.challengeId : "",
        smart ? r.choice : 0,
        smart ? "" : r.code.trim(),
        r.invite.trim(),
      );
      if (ans?.success === true) {
        // The new account signs in like any other: through the service.
        const password = r.password;
        close();
        session.s.account = account;
        session.s.password = password;
        await session.signIn();
        return;
      }
      // A challenge is good for one attempt only. Accounts are made on the site's own page:
      // the dialog offers it right here.
      const refused = reason(ans, "注册失败");
      r.siteOffer = true;
      await loadChallenge();
      r.error = r.error ? refused + "；" + r.error : refused;
    } catch (err) {
      r.error = errorText(err);
    } finally {
      r.busy = false;
      r.submitting = false;
    }
  }

  return { r, openDialog, loadCheck, close, loadChallenge, newChallenge, submit, openSiteRegistration };
}

export type Registration = ReturnType<typeof createRegistration>;
