import { describe, expect, it } from "vitest";
import { createAttention, FLASH_MS, FLASH_PREFIX } from "../src/lib/attention";
import { levelIcon, waitingText } from "../src/lib/notice";
import { createRegistration } from "../src/lib/register";
import { createSettings, PASSWORD_RULE_TEXT } from "../src/lib/settings";
import { settle } from "./helpers";
import { started } from "./fakeBackEnd";

describe("settings", () => {
  async function page(hold = "") {
    const h = await started();
    let apiRoot = "https://api.velmora.test";
    h.be.methods.GetAPIRoot = () => apiRoot;
    h.be.methods.SetAPIRoot = (root) => {
      if (!String(root).startsWith("https://")) throw new Error("域名不可用");
      apiRoot = String(root);
    };
    await h.start();
    const settings = createSettings(h.ses, { call: h.be.call, hold: () => hold });
    await settings.enter();
    return { ...h, settings, st: settings.st };
  }

  it.each([
    ["", "12345678", "12345678"],
    ["old", "1234567", "1234567"],
    ["old", "12345678", "12345679"],
  ])("refuses current %j, new %j, confirmation %j without any call", async (current, next, confirm) => {
    const { settings, st, be } = await page();
    Object.assign(st, { current, next, confirm });
    await settings.changePassword();
    expect(st.status).toBe(PASSWORD_RULE_TEXT);
    expect(be.named("LegacyApp.WebChangePassword")).toEqual([]);
    expect(be.named("App.Trace").map((a) => String(a[1]))).not.toContain(expect.stringContaining("WebChangePassword"));
  });

  it("changes the password untraced, clears the fields and signs out; a refusal keeps the session", async () => {
    const { settings, st, be, ses } = await page();
    be.methods.WebChangePassword = () => ({ success: false });
    Object.assign(st, { current: "old-pass", next: "new-pass-1", confirm: "new-pass-1" });
    await settings.changePassword();
    expect([st.status, ses.s.signedIn]).toEqual(["密码修改失败", true]);

    be.methods.WebChangePassword = () => ({ success: true });
    await settings.changePassword();
    expect(be.named("LegacyApp.WebChangePassword").at(-1)).toEqual(["https://api.velmora.test", "old-pass", "new-pass-1"]);
    expect([st.current, st.next, st.confirm]).toEqual(["", "", ""]);
    expect(ses.s.signedIn).toBe(false);
    // The settings page is gone with the session: the line says what happened.
    expect([st.status, ses.s.message]).toEqual(["密码已修改，请重新登录", "密码已修改，请重新登录"]);
    const traced = be.named("App.Trace").map((a) => String(a[1]));
    expect(traced.filter((t) => t.includes("ChangePassword") || t.includes("new-pass-1"))).toEqual([]);
  });

  it("blocks a root change while connected; otherwise signs out, saves the root and follows it", async () => {
    const { settings, st, be, ses, poll } = await page();
    expect([st.currentRoot, st.rootField]).toEqual(["https://api.velmora.test", "https://api.velmora.test"]);
    be.status.running = true;
    await poll();
    expect(ses.s.connected).toBe(true);
    st.rootField = "https://api2.velmora.test";
    await settings.saveRoot();
    expect(st.rootError).toBe("请先断开连接再修改服务域名");
    expect([ses.s.signedIn, be.named("App.SetAPIRoot")]).toEqual([true, []]);

    be.status.running = false;
    await poll();
    st.next = "half-typed";
    await settings.saveRoot();
    expect(be.named("App.SetAPIRoot")).toEqual([["https://api2.velmora.test"]]);
    expect(st.next).toBe("");
    expect([ses.s.signedIn, ses.s.siteRoot, st.currentRoot, st.status, ses.s.message]).toEqual([
      false,
      "https://api2.velmora.test",
      "https://api2.velmora.test",
      "根域名已保存，请重新登录",
      "根域名已保存，请重新登录",
    ]);
  });

  it.each(["abc", "https://127.0.0.1:1"])("keeps the user signed in on the old root when %j is refused, the reason beside the field", async (typed) => {
    const { settings, st, be, ses } = await page();
    be.methods.SetAPIRoot = (root) => {
      throw new Error(root === "abc" ? "根域名健康检查失败" : "请输入不含路径、端口及凭据的HTTPS根域名");
    };
    st.rootField = typed;
    await settings.saveRoot();
    expect(be.named("App.SetAPIRoot")).toEqual([[typed]]);
    expect([ses.s.signedIn, be.named("App.Request").some((a) => a[0] === "logout")]).toEqual([true, false]);
    expect(st.rootError).toBe(typed === "abc" ? "根域名健康检查失败" : "请输入不含路径、端口及凭据的HTTPS根域名");
    expect([st.currentRoot, ses.s.message]).toEqual(["https://api.velmora.test", expect.not.stringContaining("根域名")]);
    // The next attempt clears the old reason.
    be.methods.SetAPIRoot = () => {};
    st.rootField = "https://api2.velmora.test";
    await settings.saveRoot();
    expect([st.rootError, ses.s.signedIn]).toEqual(["", false]);
  });

  it("sends the password change to the root shown, read again after a failover moved it", async () => {
    const { settings, st, be, ses } = await page();
    expect(st.currentRoot).toBe("https://api.velmora.test");
    // A failover since the page was opened: the account site follows the service root.
    be.methods.GetAPIRoot = () => "https://api3.velmora.test";
    be.methods.WebChangePassword = () => ({
      success: false,
      message: 'POST "https://api3.velmora.test/api/profile/change-password": Connection died, tried 5 times before giving up',
    });
    Object.assign(st, { current: "old-pass", next: "new-pass-1", confirm: "new-pass-1" });
    await settings.changePassword();
    expect(be.named("LegacyApp.WebChangePassword")).toEqual([["https://api3.velmora.test", "old-pass", "new-pass-1"]]);
    expect([st.currentRoot, st.rootField]).toEqual(["https://api3.velmora.test", "https://api3.velmora.test"]);
    // In the page's language; the technical text goes to the trace, without the password.
    expect([st.status, st.statusKind, ses.s.signedIn]).toEqual(["网络连接失败，请检查网络后重试", "error", true]);
    const traced = be.named("App.Trace").map((a) => JSON.parse(String(a[1])));
    expect(traced).toContainEqual({
      action: "network.failed",
      path: "WebChangePassword",
      stage: "api3.velmora.test",
      reason: "Connection_died_tried_5_times_before_giving_up",
    });
    expect(JSON.stringify(traced)).not.toContain("new-pass-1");
  });

  it("follows the root the back end moved to, unless the user typed another one", async () => {
    const { settings, st, be } = await page();
    be.methods.GetAPIRoot = () => "https://api2.velmora.test";
    await settings.readRoot();
    expect([st.currentRoot, st.rootField]).toEqual(["https://api2.velmora.test", "https://api2.velmora.test"]);
    st.rootField = "https://mine.example";
    be.methods.GetAPIRoot = () => "https://api3.velmora.test";
    await settings.readRoot();
    expect([st.currentRoot, st.rootField]).toEqual(["https://api3.velmora.test", "https://mine.example"]);
  });

  it("holds the session while a connect or repair runs", async () => {
    const { settings, st, ses, be } = await page("正在修复连接");
    await settings.saveRoot();
    Object.assign(st, { current: "old-pass", next: "new-pass-1", confirm: "new-pass-1" });
    await settings.changePassword();
    expect([st.status, ses.s.signedIn, be.named("LegacyApp.WebChangePassword")]).toEqual(["正在修复连接", true, []]);
  });

  it("names the saved diagnostics file, or the failure, on the page and the line", async () => {
    const { settings, st, be, ses } = await page();
    be.methods.SaveDiagnostics = () => "/home/u/velmora-diag.zip";
    await settings.saveDiagnostics();
    expect([st.status, ses.s.message]).toEqual(["诊断已保存：/home/u/velmora-diag.zip", "诊断已保存：/home/u/velmora-diag.zip"]);
    be.methods.SaveDiagnostics = () => {
      throw new Error("磁盘已满");
    };
    await settings.saveDiagnostics();
    expect([st.status, ses.s.message]).toEqual(["磁盘已满", "磁盘已满"]);
  });
});

describe("registration", () => {
  const PNG = "iVBORw0KGgoA";
  async function dialog(config: Record<string, unknown>) {
    const h = await started();
    await h.start();
    let images = 0;
    h.be.methods.WebAntibotConfig = () => config;
    h.be.methods.WebCaptchaImage = () => ({ success: true, content: PNG + "A".repeat(4 * images++) });
    h.be.methods.WebSmartChallenge = () => ({ success: true, challenge: { challenge_id: "c" + images++, question_zh: "1+1=?", options_zh: ["1", "2"] } });
    h.be.methods.WebRegister = () => ({ success: false, message: "", token: "", user: null });
    h.be.methods.WebOpenSite = () => ({ success: true, message: "ok" });
    const reg = createRegistration(h.ses);
    await reg.openDialog();
    return { ...h, reg, r: reg.r };
  }

  it("sends the site's web check to the browser instead of the dialog", async () => {
    const { r, be, ses } = await dialog({ turnstile_enabled: true, captcha_mode: "image" });
    expect(r.open).toBe(false);
    expect(ses.s.message).toBe("当前需要网页验证，已为你打开注册页面");
    expect(be.named("LegacyApp.WebOpenSite")).toEqual([["https://api.velmora.test", "/auth/register"]]);
    expect(be.named("LegacyApp.FetchRemoteDomainList").length).toBeGreaterThan(1);
  });

  it("checks the digit form locally, then ends a refused registration with a fresh image", async () => {
    const { r, reg, be } = await dialog({ turnstile_enabled: false, captcha_mode: "image" });
    expect([r.open, r.kind, r.image]).toEqual([true, "digit4", "data:image/png;base64," + PNG]);
    const cases: [Partial<typeof r>, string][] = [
      [{ account: " ", password: "pw" }, "账号和密码不能为空"],
      [{ account: "new@example.com", password: "pw", confirm: "px" }, "两次密码不一致"],
      [{ confirm: "pw", code: "123" }, "请输入 4 位图形验证码"],
    ];
    for (const [fields, error] of cases) {
      Object.assign(r, fields);
      await reg.submit();
      expect(r.error).toBe(error);
    }
    expect(be.named("LegacyApp.WebRegister")).toEqual([]);
    Object.assign(r, { code: "1234", invite: " INV " });
    await reg.submit();
    expect(be.named("LegacyApp.WebRegister")).toEqual([["https://api.velmora.test", "new@example.com", "pw", "pw", "", 0, "1234", "INV"]]);
    expect([r.error, r.code, r.busy]).toEqual(["注册失败", "", false]);
    expect(r.image).toBe("data:image/png;base64," + PNG + "AAAA");

    // Right there, the site's own registration page, where accounts are made.
    expect(r.siteOffer).toBe(true);
    be.methods.WebOpenSite = () => ({ success: true });
    await reg.openSiteRegistration();
    expect(be.named("LegacyApp.WebOpenSite")).toEqual([["https://api.velmora.test", "/auth/register"]]);
    expect(r.error).toBe("已在浏览器打开网站注册页面，注册后回到这里登录");
    be.methods.WebOpenSite = () => ({ success: false, message: "没有可用的浏览器" });
    await reg.openSiteRegistration();
    expect(r.error).toBe("浏览器打开失败：没有可用的浏览器");
  });

  it("asks the smart question, requires a choice and sends its id and index", async () => {
    const { r, reg, be } = await dialog({ captcha_mode: "smart" });
    expect([r.kind, r.challengeId, r.question, r.options]).toEqual(["smart", "c0", "1+1=?", ["1", "2"]]);
    Object.assign(r, { account: "new@example.com", password: "pw", confirm: "pw" });
    await reg.submit();
    expect(r.error).toBe("请选择一个答案");
    r.choice = 1;
    await reg.submit();
    expect(be.named("LegacyApp.WebRegister")).toEqual([["https://api.velmora.test", "new@example.com", "pw", "pw", "c0", 1, "", ""]]);
    expect([r.error, r.challengeId, r.choice]).toEqual(["注册失败", "c1", null]);
  });

  it.each<[string, () => unknown, string]>([
    ["an image refused", () => ({ success: false }), "验证码加载失败"],
    ["an image with its reason", () => ({ success: false, message: "HTTP 502" }), "HTTP 502"],
    ["an image that is not Base64", () => ({ success: true, content: "<svg onload=x>" }), "验证码加载失败"],
  ])("shows %s as the dialog's error", async (_name, answer, error) => {
    const h = await started();
    await h.start();
    h.be.methods.WebAntibotConfig = () => ({ success: true });
    h.be.methods.WebCaptchaImage = answer;
    const reg = createRegistration(h.ses);
    await reg.openDialog();
    expect([reg.r.open, reg.r.error, reg.r.image]).toEqual([true, error, ""]);
  });

  it.each<[string, unknown, string]>([
    ["an error answer (HTTP 500)", { error: "站点维护中" }, "站点维护中"],
    ["a refusal", { success: false, message: "" }, "请稍后重试"],
    ["an empty answer", {}, "请稍后重试"],
    ["a transport failure", { success: false, message: 'GET "https://api.velmora.test/api/auth/antibot-config": request timed out' }, "网络连接失败，请检查网络后重试"],
  ])("says it could not load the check after %s, shows no form, and retries on request", async (_name, config, why) => {
    const { r, reg, be } = await dialog(config as Record<string, unknown>);
    expect([r.open, r.ready, r.checkFailed, r.error, r.image]).toEqual([true, false, true, "无法加载注册验证，请点击“重试”：" + why, ""]);
    expect(be.named("LegacyApp.WebCaptchaImage")).toEqual([]);
    Object.assign(r, { account: "a", password: "p", confirm: "p", code: "1234" });
    await reg.submit();
    expect(be.named("LegacyApp.WebRegister")).toEqual([]);
    be.methods.WebAntibotConfig = () => ({ success: true, turnstile_enabled: false, captcha_mode: "image" });
    await reg.loadCheck();
    expect([r.ready, r.checkFailed, r.error, r.kind]).toEqual([true, false, "", "digit4"]);
    expect(r.image).toMatch(/^data:image\/png;base64,/);
  });

  it("reopens without the last challenge, and reads 提交中... only while submitting", async () => {
    const { r, reg, be } = await dialog({ success: true, captcha_mode: "image" });
    expect(r.image).not.toBe("");
    reg.close();
    let release!: (v: unknown) => void;
    be.methods.WebAntibotConfig = () => new Promise((res) => (release = res));
    const opening = reg.openDialog();
    await settle();
    expect([r.image, r.code, r.busy, r.submitting, r.ready]).toEqual(["", "", true, false, false]);
    release({ success: true, captcha_mode: "image" });
    await opening;
    expect([r.busy, r.ready]).toEqual([false, true]);
    let answer!: (v: unknown) => void;
    be.methods.WebRegister = () => new Promise((res) => (answer = res));
    Object.assign(r, { account: "a", password: "p", confirm: "p", code: "1234" });
    const sending = reg.submit();
    await settle();
    expect(r.submitting).toBe(true);
    answer({ success: false, message: "" });
    await sending;
    expect(r.submitting).toBe(false);
  });

  it("shows a smart challenge without an id as a failure, and a failed call as its text", async () => {
    const { r, reg, be } = await dialog({ captcha_mode: "smart" });
    be.methods.WebSmartChallenge = () => ({ success: true, challenge: { question_zh: "?" } });
    await reg.newChallenge();
    expect(r.error).toBe("验证题加载失败");
    be.methods.WebSmartChallenge = () => ({ success: true, challenge: { challenge_id: "z", question_zh: "?", options_zh: ["a"] } });
    await reg.newChallenge();
    Object.assign(r, { account: "a", password: "p", confirm: "p", choice: 0 });
    be.methods.WebRegister = () => {
      throw new Error("与后台的连接已断开");
    };
    await reg.submit();
    expect(r.error).toBe("与后台的连接已断开");
  });
});

describe("notification dialog texts", () => {
  it("marks each level and counts the items behind the one shown", () => {
    expect(["critical", "warning", "info", undefined, "other"].map(levelIcon)).toEqual(["🔴", "🟠", "🔵", "🔵", "🔵"]);
    expect([0, 1, 2, 5].map(waitingText)).toEqual(["", "", " 还有 1 条 ", " 还有 4 条 "]);
  });
});

describe("attention in a browser tab", () => {
  function tab(permission?: string) {
    const handlers = new Map<string, (d: unknown) => void>();
    const calls: unknown[][] = [];
    const shown: unknown[][] = [];
    const intervals = new Map<number, () => void>();
    let next = 1;
    const listeners = new Set<() => void>();
    const doc = {
      title: "Velmora",
      visibilityState: "hidden",
      addEventListener: (_t: string, f: () => void) => void listeners.add(f),
      removeEventListener: (_t: string, f: () => void) => void listeners.delete(f),
    };
    class FakeNotification {
      static permission = permission ?? "default";
      constructor(title: string, options?: { body?: string }) {
        shown.push([title, options?.body]);
      }
    }
    const att = createAttention({
      call: (async (...args: unknown[]) => void calls.push(args)) as never,
      on: (name, h) => {
        handlers.set(name, h);
        return () => handlers.delete(name);
      },
      host: {
        document: doc,
        Notification: permission === undefined ? undefined : FakeNotification,
        setInterval: (fn) => (intervals.set(next, fn), next++),
        clearInterval: (h) => void intervals.delete(h as number),
      },
    });
    const emit = (name: string, data?: unknown) => handlers.get(name)?.(data);
    const tick = () => [...intervals.values()].forEach((f) => f());
    const setVisible = (v: boolean) => {
      doc.visibilityState = v ? "visible" : "hidden";
      listeners.forEach((f) => f());
    };
    return { att, doc, calls, shown, intervals, handlers, listeners, emit, tick, setVisible };
  }

  it("reports visibility at start and on every change", async () => {
    const t = tab();
    t.att.start();
    t.setVisible(true);
    t.setVisible(false);
    await settle();
    expect(t.calls).toEqual([
      ["App", "SetPageVisible", false],
      ["App", "SetPageVisible", true],
      ["App", "SetPageVisible", false],
    ]);
    t.att.stop();
    expect([t.handlers.size, t.listeners.size]).toEqual([0, 0]);
  });

  it("shows a desktop notification when allowed and does not blink for it", () => {
    const t = tab("granted");
    t.att.start();
    t.emit("attention:notify", { title: "线路更换", body: "香港线路今晚维护" });
    expect(t.shown).toEqual([["线路更换", "香港线路今晚维护"]]);
    expect(t.intervals.size).toBe(0);
  });

  it.each([
    ["a flash request", "attention:flash", undefined],
    ["a notification without permission", "attention:notify", "denied"],
    ["a notification where the browser has none", "attention:notify", undefined],
  ])("blinks the title for %s until stopped or looked at", (_name, event, permission) => {
    const t = tab(permission);
    t.att.start();
    t.emit(event, { title: "t", body: "b" });
    expect(t.doc.title).toBe(FLASH_PREFIX + "Velmora");
    t.tick();
    expect(t.doc.title).toBe("Velmora");
    t.tick();
    t.emit("attention:flash"); // a second request does not start a second blink
    expect(t.intervals.size).toBe(1);
    t.setVisible(true);
    expect([t.doc.title, t.intervals.size]).toEqual(["Velmora", 0]);

    t.setVisible(false);
    t.emit(event, {});
    t.emit("attention:stop");
    expect([t.doc.title, t.intervals.size]).toEqual(["Velmora", 0]);
  });

  it("does not blink a tab that is in view", () => {
    const t = tab();
    t.doc.visibilityState = "visible";
    t.att.start();
    t.emit("attention:flash");
    expect([t.doc.title, t.intervals.size, FLASH_MS]).toEqual(["Velmora", 0, 1000]);
  });
});
