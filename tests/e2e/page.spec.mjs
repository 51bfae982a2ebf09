// The page against the sandbox provider, in a real browser at the window's size (896x590):
// sign-in with failover, purchase with the quote check and the order retry, automatic connect,
// node test, SNI change, repair, connections that end on their own, sign-out and a second
// account, session expiry and the automatic sign-in; the routing page on the real core's log,
// the network diagnosis and the update from check to install. What the user just caused must
// be in view. Each step keeps a screenshot.
import { execFile } from "node:child_process";
import { createRequire } from "node:module";
import https from "node:https";
import fs from "node:fs";
import path from "node:path";

const require = createRequire(new URL("../../frontend/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const env = (k) => {
  const v = process.env[k];
  if (!v) throw new Error(`missing ${k}`);
  return v;
};
const url = env("VLM_URL");
const sandboxPort = Number(env("VLM_SANDBOX_PORT"));
const caFile = env("VLM_SANDBOX_CA");
const ca = fs.readFileSync(caFile);
const artifacts = env("VLM_ARTIFACTS");
const installerRecord = env("VLM_INSTALLER_RECORD");
const downloads = env("VLM_DOWNLOADS");

/** One HTTPS fetch through the connection's local port, as a browser using the system proxy makes it. */
function throughTunnel(target) {
  const args = ["-sS", "--max-time", "20", "--proxy", "http://127.0.0.1:20880", "--cacert", caFile, "-o", "/dev/null", "-w", "%{http_code}", target];
  return new Promise((resolve, reject) =>
    execFile("curl", args, (err, out, errOut) => (err ? reject(new Error(`curl ${target}: ${errOut || err.message}`)) : resolve(out.trim()))),
  );
}

/** One admin switch of the sandbox. */
function admin(name, body = {}) {
  const data = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = https.request(
      {
        host: "127.0.0.1",
        port: sandboxPort,
        servername: "admin.velmora.test",
        path: `/__sandbox/${name}`,
        method: "POST",
        ca,
        headers: { Host: "admin.velmora.test", "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) },
      },
      (res) => {
        let text = "";
        res.on("data", (c) => (text += c));
        res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(text || "{}")) : reject(new Error(`${name}: ${res.statusCode} ${text}`))));
      },
    );
    req.on("error", reject);
    req.end(data);
  });
}

const results = [];
async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (err) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}: ${err && err.stack ? err.stack : err}`);
    await shot(`FAILED-${name}`).catch(() => {});
    throw err;
  }
}

let page;
async function shot(name) {
  await page.screenshot({ path: path.join(artifacts, `${name.replace(/[^a-z0-9-]+/gi, "_")}.png`), fullPage: true });
}
const byTestId = (id) => page.getByTestId(id);

/** The element is inside the viewport and not clipped away by a scroller or covered. */
async function expectInView(locator) {
  const box = await locator.boundingBox();
  const vp = page.viewportSize();
  if (!box) throw new Error(`${locator} is not shown`);
  if (box.y < 0 || box.x < 0 || box.y + box.height > vp.height || box.x + box.width > vp.width) {
    throw new Error(`${locator} lies outside the ${vp.width}x${vp.height} viewport at ${JSON.stringify(box)}`);
  }
  const seen = await locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 10));
    return !!hit && (el === hit || el.contains(hit));
  });
  if (!seen) throw new Error(`${locator} is inside the viewport but hidden (clipped or covered)`);
}

/** The text appears and can be seen where it is. */
async function expectShown(locator, text, timeout) {
  const found = await expectText(locator, text, timeout);
  await expectInView(locator);
  return found;
}

async function expectNoText(locator, text) {
  const now = ((await locator.textContent({ timeout: 1000 }).catch(() => "")) ?? "").trim();
  if (now.includes(text)) throw new Error(`${locator} still says "${now}"`);
}
async function expectText(locator, text, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  let last = "";
  while (Date.now() < deadline) {
    last = ((await locator.textContent({ timeout: Math.min(1000, timeout) }).catch(() => "")) ?? "").trim();
    if (typeof text === "string" ? last.includes(text) : text.test(last)) return last;
    await page.waitForTimeout(150);
  }
  throw new Error(`expected ${text} in ${locator}, last saw "${last}"`);
}

// Service requests the page sends through the bridge, arguments without the token.
const serviceCalls = [];
let connectCalls = 0;
// Every bridge call by method name.
const bridgeCalls = {};
// Boxes of the browser itself (confirm, alert): the page must never raise one.
const nativeDialogs = [];

const context = await chromium.launchPersistentContext(env("VLM_PROFILE"), {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width: 896, height: 590 },
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
// Desktop notifications are allowed, and the page's every notification is noted from inside.
await context.grantPermissions(["notifications"]);
await context.addInitScript(() => {
  window.__notes = [];
  const Real = window.Notification;
  if (typeof Real !== "function") return;
  window.Notification = new Proxy(Real, {
    construct(target, args) {
      window.__notes.push([args[0], args[1]?.body]);
      try {
        return Reflect.construct(target, args);
      } catch {
        return {};
      }
    },
  });
});
// What the page told the back end about being seen, in order.
const visibilityReports = [];
let failed = false;
try {
  page = context.pages()[0] ?? (await context.newPage());
  page.on("request", (req) => {
    if (!req.url().endsWith("/bridge/call")) return;
    try {
      const body = JSON.parse(req.postData() ?? "{}");
      if (body.object === "App" && body.method === "Request") serviceCalls.push({ path: body.args[0], body: body.args[2] });
      if (body.object === "App" && body.method === "Connect") connectCalls++;
      if (body.object === "App" && body.method === "SetPageVisible") visibilityReports.push(body.args[0]);
      bridgeCalls[body.method] = (bridgeCalls[body.method] ?? 0) + 1;
    } catch {
      /* not ours */
    }
  });
  page.on("pageerror", (err) => console.log("page error:", err.message));
  page.on("dialog", (d) => {
    nativeDialogs.push(`${d.type()}: ${d.message()}`);
    d.dismiss().catch(() => {});
  });

  /** An account's first sign-in brings the sandbox's two welcome notices, one after the other. */
  async function readWelcomeNotices() {
    await expectShown(byTestId("notification-title"), "欢迎使用", 20_000);
    await expectText(byTestId("notification-more"), "还有 1 条");
    await byTestId("notification-ok").click();
    await expectShown(byTestId("notification-title"), "余额提醒");
    if (await byTestId("notification-more").count()) throw new Error("a count shows with the last notice");
    await byTestId("notification-ignore").click();
    await byTestId("notification-dialog").waitFor({ state: "detached" });
  }

  await step("sign-in with empty fields says so without a call", async () => {
    await page.goto(url);
    await byTestId("login-card").waitFor();
    // Start-up reads the domain lists on its own; the click must add nothing to them or the service.
    await page.waitForTimeout(1500);
    const signInCalls = () => JSON.stringify(["Login", "FetchRemoteDomainList", "Request", "WebClientConfig"].map((m) => bridgeCalls[m] ?? 0));
    const before = signInCalls();
    await byTestId("account").fill("");
    await byTestId("password").fill("");
    await byTestId("sign-in").click();
    await expectShown(byTestId("message"), "请输入账号和密码", 2000);
    if ((await byTestId("message").getAttribute("data-kind")) !== "error") throw new Error("not shown as an error");
    await byTestId("account").fill("demo@example.com");
    await byTestId("password").press("Enter");
    await expectShown(byTestId("message"), "请输入账号和密码", 2000);
    if (signInCalls() !== before) throw new Error(`calls made: ${before} -> ${signInCalls()}`);
    if (serviceCalls.some((c) => c.path === "login")) throw new Error("a login was sent");
    await shot("00-sign-in-empty");
  });

  await step("a wrong password is said in the service's words after one try, not once per root", async () => {
    const logins = bridgeCalls.Login ?? 0;
    await byTestId("account").fill("demo@example.com");
    await byTestId("password").fill("not-the-password");
    await byTestId("sign-in").click();
    await expectShown(byTestId("message"), /^登录失败: /, 30_000);
    const said = ((await byTestId("message").textContent()) ?? "").trim();
    if (/HTTP \d{3}|[A-Za-z]{4,}/.test(said)) throw new Error(`the failure is not in the page's words: ${said}`);
    if ((bridgeCalls.Login ?? 0) !== logins + 1) throw new Error(`${(bridgeCalls.Login ?? 0) - logins} sign-in attempts`);
  });

  await step("sign-in shows its first step at once and fails over while the primary root answers 502", async () => {
    await admin("fault", { host: "api.velmora.test", path: "*", status: 502 });
    await page.goto(url);
    await byTestId("login-card").waitFor();
    await shot("01-login");
    // The domain list answers slowly; the user must see that something runs meanwhile.
    await admin("fault", { host: "lists.velmora.test", path: "*", hang_ms: 3000 });
    await byTestId("account").fill("demo@example.com");
    await byTestId("password").fill("demo-password-1");
    await byTestId("sign-in").click();
    await expectShown(byTestId("message"), "正在获取可用域名…", 1000);
    await expectText(byTestId("sign-in"), "正在登录…", 1000);
    await expectText(byTestId("message"), "登录成功，当前域名：", 60_000);
    await byTestId("account-card").waitFor();
    await expectText(byTestId("display-name"), "demo@example.com");
    await readWelcomeNotices();
    // Service answers name the root that served them; the page follows it.
    const deadline = Date.now() + 20_000;
    let base = "";
    while (Date.now() < deadline) {
      base = await page.evaluate(() => localStorage.getItem("vlm_base_url"));
      if (base && base !== "https://api.velmora.test") break;
      await byTestId("refresh").click();
      await page.waitForTimeout(500);
    }
    if (!/^https:\/\/api[23]\.velmora\.test$/.test(base ?? "")) throw new Error(`site root did not follow: ${base}`);
    const stored = await page.evaluate(() => JSON.stringify(localStorage));
    if (stored.includes("demo-password-1")) throw new Error("password stored in clear");
    await shot("02-signed-in");
    await admin("clear");
  });

  await step("a changed quote is shown with its price, not ordered", async () => {
    await expectText(byTestId("connect-label"), "点击开通");
    await byTestId("connect-button").click();
    await byTestId("purchase-dialog").waitFor();
    await expectText(byTestId("open-order"), "直接开通");
    await expectText(byTestId("offer-price"), "$0.10 / 小时");
    await admin("price", { quote_delta: 1000 });
    const before = serviceCalls.filter((c) => c.path === "orders").length;
    await byTestId("open-order").click();
    await expectShown(byTestId("purchase-status"), "价格或计费规则已更新，请核对后重新点击开通。");
    // The dialog now shows what the service quoted, which is what the next click buys.
    await expectText(byTestId("offer-price"), "$0.101 / 小时");
    if (serviceCalls.filter((c) => c.path === "orders").length !== before) throw new Error("ordered after a changed quote");
    // What the user can spend stands beside it, with the way to the recharge page.
    await expectShown(byTestId("purchase-balance"), /^余额：\$\d+\.\d{4}$/);
    await expectShown(byTestId("purchase-recharge"), "去充值");
    await shot("03-quote-changed");
  });

  await step("a quote back at the table's price is bought on the next click; an order answered 500 is retried with the same key, then connects", async () => {
    // The service quotes the table's price again: the state's price decides,
    // not the quote shown, so this click orders. Every root answers 500 to the order (the
    // back end fails over between roots on a 5xx).
    await admin("price", { quote_delta: 0 });
    await admin("fault", { path: "/new-service/api/orders", status: 500 });
    const quotes = serviceCalls.filter((c) => c.path === "quote").length;
    await byTestId("open-order").click();
    await expectShown(byTestId("purchase-status"), "暂未确认申请结果，请重试原申请。");
    if (serviceCalls.filter((c) => c.path === "quote").length !== quotes + 1) throw new Error("not one quote before the order");
    await expectText(byTestId("open-order"), "重试原申请");
    await shot("04-order-unknown");
    await admin("clear");
    await byTestId("open-order").click();
    await expectText(byTestId("panel-message"), /开通已提交，正在同步授权，完成后自动连接…|权益已生效|已开通并连接/);
    const orders = serviceCalls.filter((c) => c.path === "orders").map((c) => JSON.parse(c.body));
    if (orders.length !== 2 || !orders[0].request_key || orders[0].request_key !== orders[1].request_key) {
      throw new Error(`orders sent: ${JSON.stringify(orders)}`);
    }
    await expectText(byTestId("status"), "已连接", 90_000);
    await expectText(byTestId("connect-label"), "已连接");
    await expectShown(byTestId("panel-message"), "已开通并连接");
    // A success is told as one, not raised as an alarm.
    const note = byTestId("panel-message");
    if ((await note.getAttribute("role")) === "alert" || (await note.getAttribute("data-kind")) !== "success") {
      throw new Error(`the success note is drawn as role=${await note.getAttribute("role")} kind=${await note.getAttribute("data-kind")}`);
    }
    // The page the user is on stands out from the others in the rail.
    const bg = (id) => byTestId(id).evaluate((el) => getComputedStyle(el).backgroundColor);
    if ((await bg("rail-connection")) === (await bg("rail-routes"))) throw new Error("the active rail item looks like the others");
    await shot("05-connected");
  });

  await step("a node test whose fastest line charges for traffic asks first, with the price, and keeps the line on no", async () => {
    // The slow node must not be the connected one: the back end renews the connected node's
    // lease through the same service client, and a delayed renewal would stall the other
    // nodes' tests by as much. So the connected 香港 01 fails outright and 日本 01 is slow:
    // 美国 高速, which charges for traffic, wins.
    await expectText(byTestId("current-line-name"), "香港 01");
    await admin("node", { id: "hk-1", fail: true });
    await admin("node", { id: "jp-1", delay_ms: 2500 });
    const connects = connectCalls;
    await byTestId("current-line").click();
    await byTestId("node-dialog").waitFor();
    await byTestId("node-test").click();
    await expectShown(
      byTestId("confirm-text"),
      "测速最快的线路「美国 高速」流量收费（$0.50 / GiB），当前线路「香港 01」流量免费。切换到「美国 高速」吗？",
      120_000,
    );
    await expectText(byTestId("confirm-ok"), "切换线路");
    await shot("06-node-test-asks");
    await byTestId("confirm-cancel").click();
    await byTestId("confirm-dialog").waitFor({ state: "detached" });
    await expectShown(byTestId("node-dialog-message"), "已保留原线路「香港 01」");
    await expectText(byTestId("current-line-name"), "香港 01");
    if (connectCalls !== connects) throw new Error("reconnected although the user said no");
    await expectText(byTestId("status"), "已连接");
    await admin("clear");
  });

  await step("node test picks the fastest line", async () => {
    // As above, the connected 香港 01 fails outright; 美国 高速 is slow this time.
    await admin("node", { id: "hk-1", fail: true });
    await admin("node", { id: "us-fast", delay_ms: 2500 });
    await byTestId("node-test").click();
    // 日本 01 is busy where 香港 01 is idle: the user hears so before being moved.
    await expectShown(byTestId("confirm-text"), "测速最快的线路「日本 01」当前负载：繁忙，当前线路「香港 01」负载：空闲。切换到「日本 01」吗？", 120_000);
    await byTestId("confirm-ok").click();
    await expectText(byTestId("current-line-name"), "日本 01", 120_000);
    await expectShown(byTestId("node-dialog-message"), "线路已切换并重新连接", 90_000);
    // The slow line passed too, so the choice was by speed, not by being the only one left.
    const slow = await byTestId("node-us-fast").getByTestId("test-tag").textContent();
    if (!/^\d+ ms$/.test((slow ?? "").trim()) || Number.parseInt(slow, 10) < 2500) throw new Error(`美国 高速 tagged "${slow}"`);
    await shot("06-node-test");
    await page.keyboard.press("Escape");
    await expectText(byTestId("status"), "已连接", 90_000);
    await admin("clear");
  });

  await step("an SNI change while connected reconnects", async () => {
    await byTestId("protocol-row").click();
    await byTestId("settings-dialog").waitFor();
    await byTestId("sni-choice").waitFor({ timeout: 20_000 });
    await byTestId("sni-choice").selectOption("cdn.velmora.test");
    await expectShown(byTestId("settings-message"), "伪装域名已更换并重新连接", 90_000);
    await shot("07-sni");
    await page.keyboard.press("Escape");
  });

  /** Notes every text the message line shows from now on, as the page draws it. */
  async function watchMessageLine() {
    await page.evaluate(() => {
      window.__lines = [];
      const el = document.querySelector('[data-testid="message"]');
      window.__lines.push(el.textContent);
      new MutationObserver(() => window.__lines.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    });
  }

  await step("repair succeeds on the second SNI; its failed attempts never speak on the message line", async () => {
    await admin("sni", { sni: "cdn.velmora.test", refuse: true });
    await watchMessageLine();
    await byTestId("repair").click();
    await byTestId("repair-progress").waitFor();
    await expectInView(byTestId("repair-progress"));
    await shot("08-repairing");
    await expectShown(byTestId("panel-message"), "修复成功，已通过 Google 实际访问验证（伪装域名已改为 ", 150_000);
    await expectText(byTestId("status"), "已连接");
    // The first attempt (the refused SNI) failed while the panel showed the repair going on.
    const lines = await page.evaluate(() => window.__lines);
    if (lines.some((t) => t.includes("连接失败"))) throw new Error(`the message line said: ${JSON.stringify(lines)}`);
    await shot("09-repaired");
    await admin("clear");
  });

  /** The SNI each node was last set to by the page, from the requests it sent. */
  const lastSNIs = (from) => {
    const out = {};
    for (const c of serviceCalls.slice(from)) {
      if (c.path !== "sni/select") continue;
      const b = JSON.parse(c.body);
      out[b.node_id] = b.sni;
    }
    return out;
  };

  await step("repair failing everywhere restores SNIs, node and protocol", async () => {
    // Before: 日本 01 over Reality with line.velmora.test (the SNI the last repair kept), and
    // 香港 01 on the same default. Every line refuses cdn.velmora.test and both nodes refuse to
    // connect at all, so each SNI and Hysteria2 are tried and fail.
    await expectText(byTestId("current-line-name"), "日本 01");
    await expectText(byTestId("protocol-row"), "Reality");
    const from = serviceCalls.length;
    const connectsBefore = connectCalls;
    await admin("sni", { sni: "cdn.velmora.test", refuse: true });
    await admin("node", { id: "hk-1", fail: true });
    await admin("node", { id: "jp-1", fail: true });
    await watchMessageLine();
    await byTestId("repair").click();
    await byTestId("repair-progress").waitFor();
    // Its tries are not the user's connection.
    await expectText(byTestId("status"), "修复中", 2000);
    await expectShown(byTestId("panel-message"), "暂未找到可访问 Google 的线路，请稍后重试或导出诊断日志。", 170_000);
    // The repair ended the connection: the user is told so and offered the way back.
    await expectText(byTestId("panel-message"), "连接已断开，可点击“重新连接”按原线路连接。");
    await expectShown(byTestId("reconnect"), "重新连接");
    const lines = await page.evaluate(() => window.__lines);
    if (lines.some((t) => t.includes("连接失败"))) throw new Error(`the message line said: ${JSON.stringify(lines)}`);
    await shot("10-repair-failed");
    // Two nodes × (two SNIs + Hysteria2).
    if (connectCalls - connectsBefore !== 6) throw new Error(`expected 6 connect attempts, saw ${connectCalls - connectsBefore}`);
    const tried = serviceCalls.slice(from).filter((c) => c.path === "sni/select").map((c) => JSON.parse(c.body).sni);
    if (!tried.includes("cdn.velmora.test")) throw new Error(`the other SNI was never tried: ${JSON.stringify(tried)}`);
    const restored = lastSNIs(from);
    if (restored["jp-1"] !== "line.velmora.test" || restored["hk-1"] !== "line.velmora.test") {
      throw new Error(`SNIs not restored: ${JSON.stringify(restored)}`);
    }
    await expectText(byTestId("current-line-name"), "日本 01");
    await expectText(byTestId("protocol-row"), "Reality");
    await expectText(byTestId("status"), "未连接");
    // The offer connects the line as it was before the repair, once the lines work again.
    await admin("clear");
    await byTestId("reconnect").click();
    await expectText(byTestId("status"), "已连接", 60_000);
    await expectText(byTestId("current-line-name"), "日本 01");
    if (await byTestId("reconnect").count()) throw new Error("the offer stayed after connecting");
    // The service itself holds the restored SNI, as the settings dialog reads it back.
    await byTestId("protocol-row").click();
    await byTestId("settings-dialog").waitFor();
    await byTestId("sni-choice").waitFor({ timeout: 20_000 });
    const shown = await byTestId("sni-choice").inputValue();
    if (shown !== "line.velmora.test") throw new Error(`the service kept SNI ${shown}`);
    await page.keyboard.press("Escape");
  });

  await step("cancel stops the repair and restores the line", async () => {
    // A slow first attempt leaves time to cancel while it runs.
    await admin("node", { id: "jp-1", delay_ms: 6000 });
    const from = serviceCalls.length;
    const connectsBefore = connectCalls;
    await byTestId("repair").click();
    await byTestId("repair-cancel").waitFor();
    const deadline = Date.now() + 20_000;
    while (connectCalls === connectsBefore && Date.now() < deadline) await page.waitForTimeout(100);
    if (connectCalls === connectsBefore) throw new Error("the repair never started an attempt");
    await byTestId("repair-cancel").click();
    const atCancel = connectCalls;
    await expectShown(byTestId("panel-message"), "已取消修复。连接已断开，可点击“重新连接”按原线路连接。", 60_000);
    await expectShown(byTestId("reconnect"), "重新连接");
    await byTestId("repair").waitFor();
    await page.waitForTimeout(1500);
    if (connectCalls !== atCancel) throw new Error(`${connectCalls - atCancel} connect attempts after the cancel`);
    const restored = lastSNIs(from);
    if (Object.values(restored).some((sni) => sni !== "line.velmora.test")) throw new Error(`SNIs not restored: ${JSON.stringify(restored)}`);
    await expectText(byTestId("current-line-name"), "日本 01");
    await expectText(byTestId("protocol-row"), "Reality");
    await expectText(byTestId("status"), "未连接");
    await shot("11-repair-cancelled");
    await admin("clear");
  });

  await step("a slow connect shows that it runs and holds back what would cancel it", async () => {
    await expectText(byTestId("status"), "未连接");
    await admin("node", { id: "jp-1", delay_ms: 4000 });
    await byTestId("connect-button").click();
    await expectText(byTestId("connect-label"), "正在连接", 2000);
    if ((await byTestId("connect-button").getAttribute("aria-busy")) !== "true") throw new Error("the connect button does not say it is busy");
    await expectShown(byTestId("connect-elapsed"), /已等待 [1-9]\d* 秒/, 4000);
    for (const id of ["repair", "stop-billing", "sign-out"]) {
      if (!(await byTestId(id).isDisabled())) throw new Error(`${id} can still be clicked during the connect`);
    }
    await shot("12-connecting");
    await expectText(byTestId("status"), "已连接", 60_000);
    await expectText(byTestId("message"), "已连接新服");
    await admin("clear");
  });

  await step("a disconnect is said, and the newest failure shows over an older note", async () => {
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "未连接");
    await expectShown(byTestId("message"), "已断开连接");
    // A slow connect, given up: the line says what runs instead of the old 已断开连接, then
    // that it was given up.
    await admin("node", { id: "jp-1", delay_ms: 4000 });
    await byTestId("connect-button").click();
    await expectShown(byTestId("message"), "正在连接…", 2000);
    await expectShown(byTestId("connect-cancel"), "取消连接", 2000);
    await byTestId("connect-cancel").click();
    await expectShown(byTestId("message"), "已取消连接", 20_000);
    await page.waitForTimeout(5000);
    await expectText(byTestId("status"), "未连接", 1000);
    await expectNoText(byTestId("message"), "已连接新服");
    await admin("clear");
    await byTestId("protocol-row").click();
    await byTestId("sni-choice").waitFor({ timeout: 20_000 });
    await byTestId("sni-choice").selectOption("cdn.velmora.test");
    await expectShown(byTestId("settings-message"), "伪装域名已保存，下次连接生效");
    await page.keyboard.press("Escape");
    await expectText(byTestId("panel-message"), "伪装域名已保存，下次连接生效");
    await admin("node", { id: "jp-1", fail: true });
    await byTestId("connect-button").click();
    // The service answers 503 on every root; the back end words that as a failed connect.
    // The service's own reason, with the way out: another line.
    await expectShown(byTestId("panel-message"), "节点配置暂不可用，请选择其他线路后重试", 30_000);
    if ((await byTestId("panel-message").getAttribute("data-kind")) !== "error") throw new Error("the failure is not shown as an error");
    await expectText(byTestId("connect-label"), "点击连接");
    await expectNoText(byTestId("message"), "已连接新服");
    await shot("13-connect-failed");
    await admin("clear");
  });

  await step("the protocol switch reconnects over Hysteria2 and back; one that fails is put back and the line reconnected", async () => {
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "已连接", 60_000);
    await expectText(byTestId("message"), "已连接新服");
    await byTestId("protocol-row").click();
    await byTestId("settings-dialog").waitFor();
    // The sandbox's Hysteria 2 server (Go on quic-go) carries the tunnel's check this time.
    await page.getByLabel("Hysteria2 · 备用协议").check();
    await expectShown(byTestId("settings-message"), "协议已切换并重新连接", 90_000);
    await expectText(byTestId("status"), "已连接");
    await shot("14-protocol-hysteria2");
    // Back to Reality: after the reconnect the dialog loads the SNI list, and the switch's
    // outcome stays in view.
    const settingsIdle = () => page.waitForFunction(() => !document.querySelector('[data-testid="apply-reconnect"]')?.disabled, null, { timeout: 90_000 });
    await page.getByLabel("Reality · 主协议").check();
    await byTestId("sni-choice").waitFor({ timeout: 90_000 });
    await settingsIdle();
    await expectShown(byTestId("settings-message"), "协议已切换并重新连接", 1000);
    await expectText(byTestId("status"), "已连接");
    await shot("14-protocol-reality-again");
    await page.getByLabel("Hysteria2 · 备用协议").check();
    await settingsIdle();
    await expectShown(byTestId("settings-message"), "协议已切换并重新连接", 1000);
    await expectText(byTestId("status"), "已连接");
    // Back to Reality while the line's Reality front takes no connections (Hysteria 2 still
    // works): the Hysteria2 core is stopped for the new one, whose check through the line then
    // fails. The switch is put back and the line connected over Hysteria2 again, and the
    // dialog says both.
    await admin("line-fault", { fault: "tcp" });
    const connects = connectCalls;
    await page.getByLabel("Reality · 主协议").check();
    await expectShown(byTestId("settings-message"), /^协议切换未生效，已恢复原设置并重新连接：/, 120_000);
    if (connectCalls !== connects + 2) throw new Error(`the failed switch made ${connectCalls - connects} connects`);
    await expectText(byTestId("status"), "已连接");
    if (!(await page.getByLabel("Hysteria2 · 备用协议").isChecked())) throw new Error("the dialog does not show the protocol put back");
    await shot("14-protocol-failed-restored");
    await page.keyboard.press("Escape");
    await expectText(byTestId("protocol-row"), "Hysteria2");
    await expectShown(byTestId("message"), "已连接新服");
    await admin("clear");
    // Reality again, and disconnected, as the steps below start.
    await byTestId("protocol-row").click();
    await page.getByLabel("Reality · 主协议").check();
    await byTestId("sni-choice").waitFor({ timeout: 90_000 });
    await settingsIdle();
    await expectShown(byTestId("settings-message"), "协议已切换并重新连接", 1000);
    await page.keyboard.press("Escape");
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "未连接");
  });

  await step("a connection whose lease ends says so", async () => {
    await admin("lease", { seconds: 4 });
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "已连接", 60_000);
    // Renewals are refused from now on; the back end drops the line at its first check after
    // the lease ran out (every 10 s).
    await admin("expire-leases", { expire: true });
    const ended = "连接已断开：租约已结束，请点击连接重新连接。";
    await expectText(byTestId("status"), "未连接", 40_000);
    await expectShown(byTestId("message"), ended, 10_000);
    await expectShown(byTestId("panel-message"), ended);
    await shot("15-lease-ended");
    await admin("clear");
  });

  await step("stopping billing asks inside the page", async () => {
    // Whole at the window's size, without scrolling to it.
    await expectInView(byTestId("stop-billing"));
    await byTestId("stop-billing").click();
    await expectShown(byTestId("confirm-text"), "停止自由计时并撤销新服授权？已预付的当前小时不退款。");
    await expectText(byTestId("confirm-ok"), "停止计费");
    await expectText(byTestId("confirm-cancel"), "取消");
    await shot("16-confirm");
    await byTestId("confirm-cancel").click();
    await byTestId("confirm-dialog").waitFor({ state: "detached" });
    if (serviceCalls.some((c) => c.path === "stop")) throw new Error("billing stopped although the user said no");
    await byTestId("stop-billing").click();
    await byTestId("confirm-ok").click();
    await expectText(byTestId("plan"), "未开通", 30_000);
    if (nativeDialogs.length) throw new Error(`the browser's own dialog came up: ${nativeDialogs.join("; ")}`);
  });

  await step("hours outside 12..750 are priced as the hours really sold", async () => {
    await byTestId("connect-button").click();
    await byTestId("purchase-dialog").waitFor();
    const bg = (id) => byTestId(id).evaluate((el) => getComputedStyle(el).backgroundColor);
    if ((await bg("tab-flex")) === (await bg("tab-reserved"))) throw new Error("the selected tab looks like the other one");
    await byTestId("tab-reserved").click();
    const field = page.getByLabel("预定小时数");
    // While typing, before the field is left.
    await field.fill("5");
    await expectText(byTestId("offer-title"), "包时间 · 12小时");
    await expectText(byTestId("offer-price"), "$1.00");
    await expectShown(byTestId("hours-note"), "最少12小时，将按12小时开通");
    await field.fill("900");
    await expectText(byTestId("offer-title"), "包月");
    await expectText(byTestId("offer-price"), "$30.00");
    await expectShown(byTestId("hours-note"), "最多750小时，将按包月开通");
    await shot("17-hours-clamped");
    await field.press("Tab");
    await page.getByRole("button", { name: "切换时长" }).click();
    await expectText(byTestId("offer-title"), "包时间 · 24小时");
  });

  await step("sign-out forgets the pending order; the next account starts clean", async () => {
    await admin("fault", { path: "/new-service/api/orders", status: 500 });
    await byTestId("open-order").click();
    await expectText(byTestId("open-order"), "重试原申请", 30_000);
    await admin("clear");
    await page.keyboard.press("Escape");
    await byTestId("sign-out").click();
    await byTestId("login-card").waitFor();
    await expectText(byTestId("message"), "已退出网站登录");
    await byTestId("account").fill("other@example.com");
    await byTestId("password").fill("other-password-2");
    await byTestId("sign-in").click();
    await expectText(byTestId("message"), "登录成功，当前域名：", 60_000);
    await expectText(byTestId("display-name"), "other@example.com");
    await readWelcomeNotices();
    await expectText(byTestId("connect-label"), "点击开通");
    if (await byTestId("panel-message").count()) throw new Error(`the last account's message stayed: ${await byTestId("panel-message").textContent()}`);
    const orders = serviceCalls.filter((c) => c.path === "orders").length;
    await byTestId("connect-button").click();
    await byTestId("purchase-dialog").waitFor();
    await expectText(byTestId("open-order"), "直接开通");
    if ((await byTestId("tab-flex").getAttribute("aria-selected")) !== "true") throw new Error("the last account's purchase mode stayed");
    if (await byTestId("purchase-status").count()) throw new Error(`the last account's status stayed: ${await byTestId("purchase-status").textContent()}`);
    if (serviceCalls.filter((c) => c.path === "orders").length !== orders) throw new Error("an order was sent");
    await shot("18-other-account");
    await page.keyboard.press("Escape");
  });

  await step("余额不足 shows beside the balance and leads to the recharge page; it goes with an affordable choice", async () => {
    // This account holds $20; a month costs $30.
    await byTestId("connect-button").click();
    await byTestId("purchase-dialog").waitFor();
    await expectShown(byTestId("purchase-balance"), "余额：$20.0000");
    await byTestId("tab-reserved").click();
    await page.getByRole("button", { name: "包月", exact: true }).click();
    await expectText(byTestId("offer-title"), "包月");
    await byTestId("open-order").click();
    await expectShown(byTestId("purchase-status"), "余额不足", 30_000);
    await expectShown(byTestId("purchase-recharge"), "去充值");
    await shot("18-balance-short");
    // A choice the balance covers: the old answer is about another choice.
    await page.getByRole("button", { name: "24小时", exact: true }).click();
    await expectText(byTestId("offer-title"), "包时间 · 24小时");
    await expectNoText(byTestId("purchase-status"), "余额不足");
    await page.getByRole("button", { name: "包月", exact: true }).click();
    await byTestId("open-order").click();
    await expectShown(byTestId("purchase-status"), "余额不足", 30_000);
    await byTestId("purchase-recharge").click();
    await byTestId("purchase-dialog").waitFor({ state: "detached" });
    await expectShown(byTestId("recharge-account"), "充值账号：other@example.com");
    await shot("18-recharge-from-purchase");
    await byTestId("recharge-back").click();
    await byTestId("account-card").waitFor();
  });

  await step("a revoked sign-in says so, also when it ends the connection", async () => {
    await admin("grant", { email: "other@example.com" });
    await byTestId("refresh").click();
    await expectText(byTestId("connect-label"), "点击连接", 20_000);
    // The refresh button says when its state load fails (every root answers 500 here).
    await admin("fault", { path: "/new-service/api/state", status: 500 });
    await byTestId("refresh").click();
    await expectShown(byTestId("message"), "刷新失败：");
    await admin("clear");
    // Leases of 30 s, renewed every 10 s: a renewal may still meet the revoked sign-in, the
    // later ones must carry the new one, or the line ends within the wait below.
    await admin("lease", { seconds: 30 });
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "已连接", 60_000);
    await admin("revoke");
    await byTestId("refresh").click();
    // Whichever comes first, the refresh's 401 or the end of the line, names the expiry.
    await expectShown(byTestId("panel-message"), "新服登录已过期，请在账号区退出后重新登录。");
    await expectText(byTestId("billing-card"), "登录已过期，请重新登录");
    // The renewals fail too, and the line goes when the last lease runs out.
    const ended = "连接已断开：新服登录已过期，请在账号区退出后重新登录。";
    await expectText(byTestId("status"), "未连接", 40_000);
    await expectShown(byTestId("message"), ended, 10_000);
    await expectShown(byTestId("panel-message"), ended);
    await shot("19-revoked");
    await admin("clear");
  });

  await step("an expired sign-in is renewed in place: the connection stays and its leases go on", async () => {
    // Still expired from the step above: the way back is right on the card.
    await expectShown(byTestId("sign-in-again"), "重新登录");
    await byTestId("sign-in-again").click();
    await expectShown(byTestId("message"), "登录成功，当前域名：", 60_000);
    await expectNoText(byTestId("billing-card"), "登录已过期");
    // Leases of 30 s, renewed every 10 s: a renewal may still meet the revoked sign-in, the
    // later ones must carry the new one, or the line ends within the wait below.
    await admin("lease", { seconds: 30 });
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "已连接", 60_000);
    await admin("revoke");
    await byTestId("refresh").click();
    await expectShown(byTestId("panel-message"), "新服登录已过期，请在账号区退出后重新登录。", 20_000);
    await expectShown(byTestId("sign-in-again"), "重新登录");
    await byTestId("sign-in-again").click();
    await expectShown(byTestId("message"), "登录成功，当前域名：", 60_000);
    await page.waitForTimeout(32_000);
    await expectText(byTestId("status"), "已连接", 1000);
    await expectNoText(byTestId("panel-message"), "连接已断开");
    await shot("19-signed-in-again");
    await admin("clear");
    // Disconnected, as the steps below start.
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "未连接", 20_000);
  });

  await step("a failed automatic sign-in shows the form with its reason", async () => {
    // The remembered password of the last sign-in is refused now; slowly, so the step shows.
    await admin("fault", { path: "/new-service/api/login", status: 401, hang_ms: 1200, body: '{"error":"账号已停用"}' });
    await page.reload();
    await expectShown(byTestId("sign-in"), "正在自动登录…", 5000);
    await expectShown(byTestId("message"), /自动登录失败: .*账号已停用/, 30_000);
    await byTestId("login-card").waitFor();
    if (await byTestId("account-card").count()) throw new Error("the client screen shows without a session");
    if ((await byTestId("account").inputValue()) !== "other@example.com") throw new Error("the account was not kept");
    if (!(await byTestId("password").inputValue())) throw new Error("the remembered password is not filled in");
    await shot("20-auto-sign-in-failed");
    await admin("clear");
    await byTestId("sign-in").click();
    await expectText(byTestId("message"), "登录成功，当前域名：", 60_000);
  });

  /** The route row for a site, once it reads as expected. */
  async function expectRow(root, decision, source) {
    const row = page.locator(`[data-testid="route-row"][data-root="${root}"]`);
    const deadline = Date.now() + 20_000;
    let seen = "";
    while (Date.now() < deadline) {
      if (await row.count()) {
        const d = ((await row.getByTestId("route-decision").textContent()) ?? "").trim();
        const s = ((await row.getByTestId("route-source").textContent()) ?? "").trim();
        seen = `${d} ${s}`;
        if (d === decision && s === source) {
          await expectInView(row);
          return row;
        }
      }
      await page.waitForTimeout(200);
    }
    throw new Error(`row ${root}: expected ${decision} ${source}, saw "${seen}"`);
  }
  const shownRoots = () => page.locator('[data-testid="route-row"]').evaluateAll((rows) => rows.map((r) => r.dataset.root));

  await step("routing page: a direct and a proxied site from the core's log, one moved to the other list", async () => {
    // This account's usage time, then a connection.
    await admin("grant", { email: ((await byTestId("display-name").textContent()) ?? "").trim() });
    await byTestId("refresh").click();
    await expectText(byTestId("connect-label"), "点击连接", 20_000);
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "已连接", 60_000);
    await byTestId("rail-routes").click();
    await expectShown(byTestId("routes-mode-badge"), "系统代理 · 智能模式");
    const tip = await byTestId("routes-mode-badge").getAttribute("title");
    if (tip !== "系统代理：只接管走系统代理的程序（浏览器等），下面看到的域名会明显少一些。") throw new Error(`badge tooltip: ${tip}`);

    // The user's direct list gets this machine's address; saving it reconnects.
    let connects = connectCalls;
    await byTestId("edit-direct").click();
    await expectShown(page.getByText("走直连域名（每行一个）"), "走直连域名（每行一个）");
    await byTestId("rule-text").fill("127.0.0.1");
    await byTestId("rule-save").click();
    await expectShown(byTestId("message"), "直连规则已保存并生效", 60_000);
    if (connectCalls !== connects + 1) throw new Error(`saving the rules made ${connectCalls - connects} connects`);
    await expectText(byTestId("status"), "已连接");

    // velmora.test names resolve only on the line's far side; the address goes direct.
    if ((await throughTunnel(`https://lists.velmora.test:${sandboxPort}/roots/url.txt`)) !== "200") throw new Error("proxied fetch failed");
    if ((await throughTunnel(`https://127.0.0.1:${sandboxPort}/generate_204`)) !== "204") throw new Error("direct fetch failed");
    await expectRow("velmora.test", "走代理", "默认代理");
    const direct = await expectRow("127.0.0.1", "直连", "手工直连");
    await shot("21-routes");

    // Filters and search over the same rows.
    for (const [filter, want] of [["manual", ["127.0.0.1"]], ["auto", ["velmora.test"]], ["direct", ["127.0.0.1"]], ["proxy", ["velmora.test"]]]) {
      await byTestId(`filter-${filter}`).click();
      const roots = await shownRoots();
      if (JSON.stringify(roots) !== JSON.stringify(want)) throw new Error(`filter ${filter} shows ${JSON.stringify(roots)}`);
    }
    await byTestId("filter-all").click();
    await byTestId("routes-search").fill("127.0");
    if (JSON.stringify(await shownRoots()) !== '["127.0.0.1"]') throw new Error(`search shows ${JSON.stringify(await shownRoots())}`);
    await byTestId("routes-search").fill("nothing.here");
    await expectShown(byTestId("routes-empty"), "暂无匹配记录。连接后访问网站会产生路由日志；系统代理仅记录经过本代理的流量。");
    await byTestId("routes-search").fill("");

    // Moving the address to the proxy list saves it, reconnects and changes the row.
    connects = connectCalls;
    await direct.getByTestId("to-proxy").click();
    await expectShown(byTestId("message"), "127.0.0.1 规则已保存并生效", 60_000);
    if (connectCalls !== connects + 1) throw new Error(`moving the row made ${connectCalls - connects} connects`);
    // The reconnect started the core's log afresh; the moved row stays in the table meanwhile.
    await expectRow("127.0.0.1", "走代理", "手工代理");
    await byTestId("edit-proxy").click();
    if ((await byTestId("rule-text").inputValue()).trim() !== "127.0.0.1") throw new Error(`proxy list: ${await byTestId("rule-text").inputValue()}`);
    await byTestId("edit-direct").click();
    if ((await byTestId("rule-text").inputValue()).trim() !== "") throw new Error(`direct list: ${await byTestId("rule-text").inputValue()}`);
    await byTestId("rule-close").click();
    if ((await throughTunnel(`https://127.0.0.1:${sandboxPort}/generate_204`)) !== "204") throw new Error("fetch after the move failed");
    const moved = await expectRow("127.0.0.1", "走代理", "手工代理");
    // The address column holds addresses only: the log's own address here, nothing for a
    // name the core never resolved on this side.
    if ((await moved.getByTestId("route-ip").textContent()).trim() !== "127.0.0.1") throw new Error("no address for 127.0.0.1");
    await shot("22-route-moved");

    // velmora.test names resolve only on the line's far side, and the tunnel check goes to
    // one: sending them direct breaks the reconnect. The change goes back, the line comes
    // back as it was, and both are said.
    if ((await throughTunnel(`https://lists.velmora.test:${sandboxPort}/roots/url.txt`)) !== "200") throw new Error("proxied fetch failed");
    const named = await expectRow("velmora.test", "走代理", "默认代理");
    const ip = ((await named.getByTestId("route-ip").textContent()) ?? "").trim();
    if (ip !== "" && !/^[\d.]+$|:/.test(ip)) throw new Error(`the address column shows ${JSON.stringify(ip)}`);
    connects = connectCalls;
    await named.getByTestId("to-direct").click();
    await expectShown(byTestId("message"), /^velmora\.test 改为直连未生效，已恢复原设置并重新连接：.*节点连通验证未通过/, 90_000);
    if (connectCalls !== connects + 2) throw new Error(`the failed change made ${connectCalls - connects} connects`);
    await expectText(byTestId("status"), "已连接", 10_000);
    await byTestId("edit-direct").click();
    if ((await byTestId("rule-text").inputValue()).trim() !== "") throw new Error(`direct list: ${await byTestId("rule-text").inputValue()}`);
    await byTestId("rule-close").click();
    await shot("22-route-change-restored");
  });

  await step("routing mode is saved and applied by a reconnect", async () => {
    const connects = connectCalls;
    await byTestId("routing-mode").selectOption("global");
    await expectShown(byTestId("message"), "已切换为全局代理并生效", 60_000);
    await expectText(byTestId("mode-badge"), "系统代理 · 全局代理");
    await expectText(byTestId("routes-mode-badge"), "系统代理 · 全局代理");
    await byTestId("routing-mode").selectOption("rule_v4");
    await expectShown(byTestId("message"), "已切换为智能模式并生效", 60_000);
    if (connectCalls !== connects + 2) throw new Error(`two mode changes made ${connectCalls - connects} connects`);
    await expectText(byTestId("status"), "已连接");
    await shot("23-routing-mode");
  });

  await step("代理所有应用 without the core's right is put back and the line reconnected, with the way to grant it once", async () => {
    const connects = connectCalls;
    await byTestId("proxy-all-apps").check();
    const restored = "代理所有应用未生效，已恢复原设置并重新连接：核心需要一次网络管理权限，请点击「授予权限」，授予后会自动重新开启";
    await expectShown(byTestId("message"), restored, 90_000);
    if (connectCalls !== connects + 2) throw new Error(`the failed switch made ${connectCalls - connects} connects`);
    await expectText(byTestId("status"), "已连接");
    if (await byTestId("proxy-all-apps").isChecked()) throw new Error("the box stays ticked after the switch was put back");
    await expectText(byTestId("routes-mode-badge"), "系统代理 · 智能模式");
    await expectText(byTestId("mode-badge"), "系统代理 · 智能模式");
    await expectInView(byTestId("grant-net-admin"));
    await shot("24-proxy-all-restored");
    // The offer stays on the connection page, and no stale note speaks for it there.
    await byTestId("rail-connection").click();
    await expectInView(byTestId("grant-net-admin"));
    await expectNoText(byTestId("panel-message"), "CAP_NET_ADMIN");
    await byTestId("rail-routes").click();
    const ticks = bridgeCalls.SetProxyAllApps ?? 0;
    await byTestId("grant-net-admin").click();
    await expectText(byTestId("message"), /^已授予核心网络管理权限|代理所有应用/, 10_000);
    const grants = fs.readFileSync(installerRecord, "utf8");
    if (!/^setcap cap_net_admin\+ep \/.*velmora-new-core$/m.test(grants)) throw new Error(`grant not recorded: ${grants}`);
    // The grant ticks the box again by itself. This machine never lets the core hold the right,
    // so the switch is put back once more, as before.
    await expectShown(byTestId("message"), restored, 90_000);
    if ((bridgeCalls.SetProxyAllApps ?? 0) !== ticks + 2) throw new Error(`switch calls after the grant: ${(bridgeCalls.SetProxyAllApps ?? 0) - ticks}`);
    for (const t of await page.locator("body").allTextContents()) {
      if (/CAP_NET_ADMIN|pkexec|setcap/.test(t)) throw new Error("technical text on the page");
    }
    await expectText(byTestId("status"), "已连接");
    await byTestId("rail-connection").click();
  });

  await step("diagnosis: rows while connected, upload from the dialog; a disconnected result goes at the next poll", async () => {
    await byTestId("diagnose").click();
    // The running text may already have given way to the result's summary on a quick machine.
    await expectShown(byTestId("message"), /^(正在诊断网络\.\.\.|已连接)/, 2000);
    await byTestId("diagnosis-dialog").waitFor({ timeout: 60_000 });
    const rows = await byTestId("diagnosis-check").allTextContents();
    if (rows.length < 4 || !rows[0].includes("核心进程：sing-box 正在运行")) throw new Error(`diagnosis rows: ${JSON.stringify(rows)}`);
    await expectInView(byTestId("diagnosis-ok"));
    await byTestId("diagnosis-upload").click();
    await expectShown(byTestId("diagnosis-message"), /^诊断日志已上传，客服可查看，编号 [0-9a-zA-Z-]{8}$/, 30_000);
    await shot("25-diagnosis");
    await byTestId("diagnosis-ok").click();
    await byTestId("diagnosis-dialog").waitFor({ state: "detached" });

    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "未连接");
    // The dialog lives under two seconds: note when it comes and goes from inside the page.
    await page.evaluate(() => {
      window.__diag = [];
      new MutationObserver(() => {
        const d = document.querySelector('[data-testid="diagnosis-dialog"]');
        const last = window.__diag[window.__diag.length - 1];
        if (d && !last?.shown) window.__diag.push({ shown: true, at: performance.now(), text: d.textContent });
        if (!d && last?.shown) window.__diag.push({ shown: false, at: performance.now() });
      }).observe(document.body, { childList: true, subtree: true });
    });
    await byTestId("diagnose").click();
    const deadline = Date.now() + 20_000;
    let seen = [];
    while (Date.now() < deadline) {
      seen = await page.evaluate(() => window.__diag);
      if (seen.length >= 2) break;
      await page.waitForTimeout(100);
    }
    if (seen.length < 2) throw new Error(`the disconnected result did not come and go: ${JSON.stringify(seen)}`);
    if (!seen[0].text.includes("核心进程：sing-box 未运行") || !seen[0].text.includes("请重新连接线路")) throw new Error(`dialog read: ${seen[0].text}`);
    if (seen[1].at - seen[0].at > 3000) throw new Error(`the result stayed ${Math.round(seen[1].at - seen[0].at)} ms`);
    await expectShown(byTestId("message"), "未连接");
  });

  await step("core check in the connection settings; a repair by download asks first", async () => {
    await byTestId("protocol-row").click();
    await byTestId("settings-dialog").waitFor();
    await byTestId("core-check").click();
    await expectShown(byTestId("settings-message"), "核心组件完好", 30_000);
    await byTestId("core-repair").click();
    await expectShown(byTestId("confirm-text"), "从官网重新下载核心组件并替换本机的核心程序？");
    await byTestId("confirm-cancel").click();
    await byTestId("confirm-dialog").waitFor({ state: "detached" });
    await expectText(byTestId("settings-message"), "核心组件完好");
    if (bridgeCalls.RepairSingboxByDownload) throw new Error("repaired although the user said no");
    // A good core is never downloaded again: agreeing only verifies it.
    await byTestId("core-repair").click();
    await byTestId("confirm-ok").click();
    await expectShown(byTestId("settings-message"), "核心组件完好", 30_000);
    if (bridgeCalls.RepairSingboxByDownload !== 1) throw new Error(`${bridgeCalls.RepairSingboxByDownload} repair calls`);
    await shot("29-core-check");
    // The local report is told where the user looks: in the dialog, not behind it.
    await byTestId("save-local-diagnostics").click();
    const saved = (await expectShown(byTestId("settings-message"), /^诊断已保存：\//, 60_000)).replace(/^诊断已保存：/, "");
    if (path.dirname(saved) !== downloads || !fs.existsSync(saved)) throw new Error(`saved to ${saved}`);
    await shot("29-local-diagnostics");
    await page.keyboard.press("Escape");
    await byTestId("settings-dialog").waitFor({ state: "detached" });
  });

  await step("update: the chip finds it, the banner downloads with moving progress, install reaches the runner", async () => {
    await admin("update", { version: "2.1.10", delay_ms: 60, size: 2 << 20 });
    await expectShown(byTestId("version"), "v2.1.9");
    await byTestId("version-chip").click();
    await expectShown(byTestId("message"), "发现新版本 2.1.10（当前 2.1.9）（来源 code.velmora.test）", 30_000);
    await expectText(byTestId("version-chip"), "升级");
    const chipTip = await byTestId("version-chip").getAttribute("title");
    if (chipTip !== "点击升级到 v2.1.10（当前 v2.1.9）") throw new Error(`chip tooltip: ${chipTip}`);
    await expectShown(byTestId("update-banner"), "🆕 发现新版本 v2.1.10（当前 v2.1.9），建议更新以获得最新功能和修复");
    await shot("26-update-found");

    // Not our publisher's (unsigned, another key's, a byte changed after signing): refused at
    // the download, said over the page, nothing offered to install.
    for (const signature of ["none", "other", "tampered"]) {
      await admin("update", { version: "2.1.10", signature });
      await byTestId("update-download").click();
      await expectShown(byTestId("confirm-text"), "下载失败：安装包签名无效", 30_000);
      if (signature === "tampered") await shot("26-update-refused");
      await byTestId("confirm-ok").click();
      if (await byTestId("update-install").count()) throw new Error(`a package signed "${signature}" was offered to install`);
    }
    await admin("update", { version: "2.1.10", delay_ms: 60, size: 2 << 20 });
    await byTestId("update-download").click();
    await expectText(byTestId("update-download"), "下载中...", 2000);
    const seen = [];
    const deadline = Date.now() + 60_000;
    while (Date.now() < deadline && !(await byTestId("update-install").count())) {
      const v = await byTestId("update-progress").getAttribute("aria-valuenow", { timeout: 500 }).catch(() => null);
      if (v !== null && seen[seen.length - 1] !== Number(v)) seen.push(Number(v));
      if (seen.length === 3) {
        await expectInView(byTestId("update-progress"));
        await expectText(byTestId("version-chip"), /^下载 \d+%$/, 1000);
        await shot("27-update-progress");
      }
      await page.waitForTimeout(40);
    }
    const moving = seen.filter((v) => v > 0 && v < 100);
    if (moving.length < 3 || moving.some((v, i) => i > 0 && v <= moving[i - 1])) throw new Error(`progress seen: ${JSON.stringify(seen)}`);
    await expectShown(byTestId("update-install"), "立即安装");
    await expectText(byTestId("version-chip"), "立即安装");
    // The same record holds the capability grant made earlier; only installers count here.
    const installerStarts = () =>
      fs.existsSync(installerRecord) ? fs.readFileSync(installerRecord, "utf8").trim().split("\n").filter((l) => l && !l.startsWith("setcap ")) : [];

    // Ignored: the chip no longer installs; its click asks the feeds again and the offer is back.
    await byTestId("update-ignore").click();
    await expectText(byTestId("version-chip"), "检查更新");
    await byTestId("version-chip").click();
    await expectShown(byTestId("update-install"), "立即安装", 30_000);
    if (installerStarts().length) throw new Error("the chip of an ignored update started the installer");

    const wasConnected = ((await byTestId("status").textContent()) ?? "").includes("已连接");
    await byTestId("update-install").click();
    if (wasConnected) {
      // A live connection is not ended without asking.
      await expectShown(byTestId("confirm-text"), "安装更新会断开当前连接，是否继续？");
      await byTestId("confirm-ok").click();
    }
    await expectShown(byTestId("message"), "安装程序已启动", 30_000);
    const started = installerStarts();
    // Installed from a private copy of the checked bytes, beside the downloaded package.
    if (started.length !== 1 || !/\/updates\/install-[^/]+\/velmora-2\.1\.10-amd64\.deb$/.test(started[0])) throw new Error(`installer starts: ${JSON.stringify(started)}`);
    await expectText(byTestId("version-chip"), "安装程序已启动");
    await byTestId("version-chip").click();
    await page.waitForTimeout(1000);
    if (installerStarts().length !== 1) throw new Error(`started again: ${JSON.stringify(installerStarts())}`);
    if (nativeDialogs.length) throw new Error(`the browser's own dialog came up: ${nativeDialogs.join("; ")}`);
    await shot("28-update-installed");
    await admin("clear");
  });
  /** Makes the page believe its tab went out of sight or came back, as switching tabs does. */
  async function setHidden(hidden) {
    await page.evaluate((h) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
    const deadline = Date.now() + 5000;
    while (visibilityReports[visibilityReports.length - 1] !== !hidden) {
      if (Date.now() > deadline) throw new Error(`the page did not report visible=${!hidden}: ${JSON.stringify(visibilityReports)}`);
      await page.waitForTimeout(50);
    }
  }

  /** Connected with usage time, from wherever the page is. */
  async function ensureConnected() {
    await byTestId("rail-connection").click();
    if (((await byTestId("status").textContent()) ?? "").includes("已连接")) return;
    await admin("grant", { email: ((await byTestId("display-name").textContent()) ?? "").trim() });
    await byTestId("refresh").click();
    await expectText(byTestId("connect-label"), "点击连接", 20_000);
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "已连接", 60_000);
  }

  await step("a critical notice in a hidden tab: dialog, flashing title, desktop notification; the toolbar notice on return", async () => {
    await byTestId("rail-connection").click();
    const before = { flash: bridgeCalls.FlashTaskbarForMessage ?? 0, toast: bridgeCalls.ShowDesktopNotification ?? 0, stop: bridgeCalls.StopTaskbarFlash ?? 0 };
    const states = serviceCalls.filter((c) => c.path === "state").length;
    await page.evaluate(() => {
      window.__titles = [];
      new MutationObserver(() => window.__titles.push(document.title)).observe(document.querySelector("title"), { childList: true, characterData: true, subtree: true });
    });
    await setHidden(true);
    await admin("notice", { text: "今晚 23:00 起\r\n香港线路维护 10 分钟" });
    const email = ((await byTestId("display-name").textContent()) ?? "").trim();
    await admin("notify", { email, level: "critical", type: "server_replacement", title: "线路更换", message: "香港 01 已换用新地址，请重新连接" });
    // Notifications are fetched every 10 s.
    await byTestId("notification-dialog").waitFor({ timeout: 25_000 });
    await expectShown(byTestId("notification-title"), "线路更换");
    await expectText(byTestId("notification-message"), "香港 01 已换用新地址，请重新连接");
    if ((await byTestId("notification-dialog").getAttribute("data-level")) !== "critical") throw new Error("not shown as critical");
    const deadline = Date.now() + 5000;
    let notes = [];
    let titles = [];
    while (Date.now() < deadline) {
      notes = await page.evaluate(() => window.__notes);
      titles = await page.evaluate(() => window.__titles);
      if (notes.length && titles.some((t) => t.startsWith("【新通知】"))) break;
      await page.waitForTimeout(100);
    }
    if (JSON.stringify(notes) !== JSON.stringify([["线路更换", "香港 01 已换用新地址，请重新连接"]])) throw new Error(`desktop notifications: ${JSON.stringify(notes)}`);
    if (!titles.some((t) => t === "【新通知】Velmora")) throw new Error(`the title did not flash: ${JSON.stringify(titles)}`);
    if (bridgeCalls.FlashTaskbarForMessage !== before.flash + 1 || bridgeCalls.ShowDesktopNotification !== before.toast + 1) {
      throw new Error(`attention calls: ${bridgeCalls.FlashTaskbarForMessage - before.flash} flash, ${bridgeCalls.ShowDesktopNotification - before.toast} notifications`);
    }
    await shot("30-critical-notice");

    // Back in view: the title is plain again and the toolbar notice is fetched at once.
    await setHidden(false);
    if ((await page.title()) !== "Velmora") throw new Error(`title after return: ${await page.title()}`);
    // A replaced server refreshes the state on its own.
    if (serviceCalls.filter((c) => c.path === "state").length <= states) throw new Error("no state load after the server replacement");
    await byTestId("notification-ok").click();
    await byTestId("notification-dialog").waitFor({ state: "detached" });
    if (bridgeCalls.StopTaskbarFlash !== before.stop + 1) throw new Error("the flash was not stopped with the last notification");
    await expectShown(byTestId("notice"), "今晚 23:00 起  香港线路维护 10 分钟");
    if ((await byTestId("notice").getAttribute("title")) !== "今晚 23:00 起  香港线路维护 10 分钟") throw new Error("the notice has no full-text tooltip");
    await shot("31-toolbar-notice");
  });

  await step("a long notice beside the connected badge: every chip stays on one line, the notice gives way", async () => {
    await ensureConnected();
    const long = "今晚 23:00 起香港、日本、新加坡线路依次维护，每条约 10 分钟，维护期间请切换到其他线路使用，给您带来不便敬请谅解";
    await admin("notice", { text: long });
    // A notice is fetched again when the tab comes back into view (at most every 3 s).
    await page.waitForTimeout(3100);
    await setHidden(true);
    await setHidden(false);
    await expectText(byTestId("notice"), long);
    await byTestId("mode-badge").waitFor();
    const seen = await page.evaluate(() => {
      const lines = (el) => {
        const r = document.createRange();
        r.selectNodeContents(el);
        return new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top))).size;
      };
      const bar = document.querySelector(".toolbar");
      const out = { bar: bar.getBoundingClientRect().height, multi: [], notice: null };
      for (const el of bar.children) {
        if (el.classList.contains("grow") || el.classList.contains("notice")) continue;
        if (lines(el) > 1) out.multi.push(el.textContent.trim());
        const r = el.getBoundingClientRect();
        if (r.right > window.innerWidth) out.multi.push("outside: " + el.textContent.trim());
      }
      const n = bar.querySelector(".notice");
      out.notice = { lines: lines(n), cut: n.scrollWidth > n.clientWidth, title: n.getAttribute("title") };
      return out;
    });
    if (seen.multi.length) throw new Error(`toolbar items broken: ${JSON.stringify(seen.multi)}`);
    if (seen.notice.lines !== 1 || !seen.notice.cut || seen.notice.title !== long) throw new Error(`notice: ${JSON.stringify(seen.notice)}`);
    if (seen.bar > 48) throw new Error(`the toolbar is ${seen.bar} px high`);
    await expectShown(byTestId("status"), "状态: 已连接");
    await expectInView(byTestId("mode-badge"));
    await shot("31-toolbar-long-notice");
    await admin("clear");
  });

  await step("billing: 41 charge rows as three pages with every kind named; the recharge ledger and its flavour check", async () => {
    await byTestId("rail-billing").click();
    await expectShown(byTestId("ledger-pager"), "第 1 / 3 页 · 共 41 条");
    if (!(await byTestId("ledger-prev").isDisabled()) || (await byTestId("ledger-next").isDisabled())) throw new Error("pager buttons on page 1");
    const texts = [];
    for (let p = 1; p <= 3; p++) {
      if (p > 1) {
        // Read to the end of a page; the next one starts at its top.
        const down = await byTestId("ledger-rows").evaluate((el) => (el.scrollTop = el.scrollHeight, el.scrollTop));
        if (!(down > 0)) throw new Error("the rows of a full page do not scroll");
        await byTestId("ledger-next").click();
        await expectShown(byTestId("ledger-pager"), `第 ${p} / 3 页 · 共 41 条`);
        await page.waitForFunction(() => document.querySelector('[data-testid="ledger-rows"]').scrollTop === 0, null, { timeout: 2000 });
      }
      const rows = await byTestId("ledger-row").allTextContents();
      if (rows.length !== (p < 3 ? 20 : 1)) throw new Error(`page ${p} has ${rows.length} rows`);
      await expectInView(byTestId("ledger-row").first());
      texts.push(...rows);
    }
    if (!(await byTestId("ledger-next").isDisabled())) throw new Error("下一页 enabled on the last page");
    for (const name of ["初始测试额度", "包时间预付", "自由计时", "首小时预付", "按小时续费", "线路流量费", "退款", "赠送额度调整"]) {
      if (!texts.some((t) => t.includes(name))) throw new Error(`no row named ${name}`);
    }
    if (texts.some((t) => /[a-z]+_[a-z]+/.test(t))) throw new Error(`a raw kind shows: ${texts.find((t) => /[a-z]+_[a-z]+/.test(t))}`);
    // One money format; a refund adds to the balance and reads so.
    if (!texts.every((t) => /[+-]\$[\d,]+\.\d{2,6}$/.test(t.trim()))) throw new Error(`amounts: ${texts.slice(0, 3).join(" | ")}`);
    if (!texts.filter((t) => t.includes("退款")).every((t) => /\+\$[\d.,]+$/.test(t.trim()))) throw new Error("a refund reads as a charge");
    await shot("32-charges-page-3");

    await byTestId("tab-recharges").click();
    await expectText(byTestId("ledger-pager"), /^第 1 \/ \d+ 页 · 共 [1-9]\d* 条$/);
    const recharges = await byTestId("ledger-row").allTextContents();
    if (!recharges.length || !recharges.every((t) => t.includes("状态："))) throw new Error(`recharge rows: ${JSON.stringify(recharges)}`);
    // The ledgers' one money format, and states and kinds in the page's words.
    for (const amount of ["$12.00", "$0.50", "待支付"]) {
      if (!recharges.some((t) => t.trim().endsWith(amount))) throw new Error(`no recharge of ${amount}: ${JSON.stringify(recharges)}`);
    }
    if (recharges.some((t) => /\b(card|pending|paid|waiting)\b/.test(t))) throw new Error(`raw values: ${JSON.stringify(recharges)}`);
    await shot("33-recharges");
    await admin("ledger", { merged: false });
    await byTestId("ledger-refresh").click();
    await expectShown(byTestId("ledger-error"), "账单加载失败：当前服务暂不支持充值账单分页");
    if ((await byTestId("ledger-row").count()) !== recharges.length) throw new Error("the rows went with the failure");
    await admin("clear");
  });

  await step("support: a message sent and answered, the end of the chat in view", async () => {
    await byTestId("rail-support").click();
    await expectText(byTestId("support-state"), "在线客服");
    await expectText(byTestId("support-faqs"), "常见问题");
    await byTestId("support-input").fill("香港线路晚上很慢");
    await page.keyboard.press("Enter");
    await expectShown(byTestId("message"), "客服消息已发送", 20_000);
    if ((await byTestId("support-input").inputValue()) !== "") throw new Error("the field kept the sent text");
    const deadline = Date.now() + 30_000;
    let msgs = [];
    while (Date.now() < deadline) {
      msgs = (await byTestId("support-message").allTextContents()).map((t) => t.trim());
      const mine = msgs.findIndex((t) => t.startsWith("我") && t.includes("香港线路晚上很慢"));
      if (mine >= 0 && msgs.slice(mine + 1).some((t) => t.startsWith("客服"))) break;
      await page.waitForTimeout(1000);
      await byTestId("support-refresh").click();
    }
    const mine = msgs.findIndex((t) => t.startsWith("我") && t.includes("香港线路晚上很慢"));
    if (mine < 0 || !msgs.slice(mine + 1).some((t) => t.startsWith("客服"))) throw new Error(`chat: ${JSON.stringify(msgs)}`);
    await expectInView(byTestId("support-message").last());
    await shot("34-support");

    // A refresh that fails keeps the conversation and says so beside it.
    await admin("fault", { path: "/api/support/chat/messages", status: 500 });
    await byTestId("support-refresh").click();
    await expectShown(byTestId("support-error"), "刷新失败：请稍后重试（以下为上次读取的消息）");
    await expectShown(byTestId("message"), "客服加载失败：请稍后重试");
    const kept = (await byTestId("support-message").allTextContents()).map((t) => t.trim());
    if (JSON.stringify(kept) !== JSON.stringify(msgs)) throw new Error(`the chat changed: ${JSON.stringify(kept)}`);
    await shot("34-support-refresh-failed");
    await admin("clear");
    // The failure belongs to the support page: it does not follow the user elsewhere.
    await byTestId("rail-connection").click();
    await byTestId("account-card").waitFor();
    await expectNoText(byTestId("message"), "客服加载失败");
  });

  await step("the next account, refused by the account site, never sees or writes to the last one's chat; it signs in to the site from the page", async () => {
    // A message of the account signed in now (the step above ended with a sandbox clear,
    // which empties every chat).
    await byTestId("rail-support").click();
    await byTestId("support-input").fill("第一个账号的消息");
    // The button waits until the chat has loaded (it is disabled meanwhile).
    await byTestId("support-send").click();
    await expectShown(byTestId("message"), "客服消息已发送", 20_000);
    await byTestId("rail-connection").click();
    const last = ((await byTestId("display-name").textContent()) ?? "").trim();
    const [next, password] = last === "other@example.com" ? ["demo@example.com", "demo-password-1"] : ["other@example.com", "other-password-2"];
    await byTestId("rail-connection").click();
    await byTestId("sign-out").click();
    await expectText(byTestId("message"), "已退出网站登录", 30_000);
    // Once: the site takes the next sign-in again. (A clear would also empty every chat.)
    await admin("fault", { path: "/api/auth/desktop-login", status: 500, times: 1 });
    await byTestId("account").fill(next);
    await byTestId("password").fill(password);
    await byTestId("sign-in").click();
    await expectShown(byTestId("message"), "新服已登录，原账户账单/客服会话暂不可用：", 60_000);
    await expectText(byTestId("display-name"), next);
    await byTestId("rail-support").click();
    await expectShown(byTestId("support-error"), "账户站点未登录，账单和客服暂不可用");
    await byTestId("support-input").fill("第二个账号的消息");
    await page.keyboard.press("Enter");
    await expectShown(byTestId("message"), "发送失败：账户站点未登录");
    await byTestId("rail-billing").click();
    await expectShown(byTestId("ledger-error"), "账户站点未登录，账单和客服暂不可用");
    if (await byTestId("ledger-row").count()) throw new Error("the last account's charges show");
    await shot("34-next-account-without-site");
    // The site takes the sign-in again: this account's own chat, without the last one's message.
    await byTestId("rail-support").click();
    await byTestId("site-sign-in").click();
    await expectShown(byTestId("message"), "账户站点已登录", 30_000);
    await expectText(byTestId("support-state"), "在线客服");
    await page.waitForTimeout(1000);
    const shown = (await byTestId("support-message").allTextContents()).join("|");
    if (shown.includes("第一个账号的消息") || shown.includes("第二个账号的消息")) throw new Error(`chat of another account: ${shown}`);
    if (await byTestId("support-error").count()) throw new Error(`error stayed: ${await byTestId("support-error").textContent()}`);
    // Back to the account the later steps expect.
    await byTestId("rail-connection").click();
    await byTestId("sign-out").click();
    await expectText(byTestId("message"), "已退出网站登录", 30_000);
    await byTestId("account").fill(last);
    await byTestId("password").fill(last === "other@example.com" ? "other-password-2" : "demo-password-1");
    await byTestId("sign-in").click();
    await expectText(byTestId("message"), "登录成功，当前域名：", 60_000);
    // The first account's chat is as it left it: nothing typed meanwhile landed in it.
    await byTestId("rail-support").click();
    await expectText(byTestId("support-chat"), "第一个账号的消息", 20_000);
    await expectNoText(byTestId("support-chat"), "第二个账号的消息");
    await byTestId("rail-connection").click();
  });

  await step("recharge page: the API root's recharge page framed for the account, sandboxed, without a referrer", async () => {
    await byTestId("rail-connection").click();
    const account = ((await byTestId("display-name").textContent()) ?? "").trim();
    await byTestId("card-recharge").click();
    await expectShown(byTestId("recharge-account"), "充值账号：" + account);
    const frame = byTestId("recharge-frame");
    const attrs = await frame.evaluate((f) => ({ src: f.src, sandbox: f.getAttribute("sandbox"), referrer: f.getAttribute("referrerpolicy"), allow: f.getAttribute("allow"), title: f.title }));
    const want = {
      src: /^https:\/\/api[23]?\.velmora\.test\/recharge\?user=/,
      sandbox: "allow-scripts allow-forms allow-same-origin allow-downloads",
      referrer: "no-referrer",
      allow: "clipboard-write",
      title: "Velmora充值网页",
    };
    if (!want.src.test(attrs.src) || new URL(attrs.src).searchParams.get("user") !== account) throw new Error(`frame address: ${attrs.src}`);
    for (const k of ["sandbox", "referrer", "allow", "title"]) if (attrs[k] !== want[k]) throw new Error(`frame ${k}: ${attrs[k]}`);
    await expectInView(frame);
    await shot("35-recharge");
    await byTestId("recharge-back").click();
    await byTestId("account-card").waitFor();
  });

  await step("settings: the root shown follows a failover, and the password change goes to it; a transport failure in Chinese", async () => {
    await ensureConnected();
    await byTestId("rail-settings").click();
    const rootShown = async () => ((await byTestId("current-root").textContent()) ?? "").trim().replace(/^当前使用：/, "");
    await expectShown(byTestId("current-root"), /^当前使用：https:\/\/api[23]?\.velmora\.test$/);
    const first = new URL(await rootShown()).host;
    // The root in use fails: the next service call (a poll) moves the back end to another.
    await admin("fault", { host: first, path: "*", status: 502 });
    const deadline = Date.now() + 45_000;
    while (Date.now() < deadline && new URL(await rootShown()).host === first) await page.waitForTimeout(500);
    const second = new URL(await rootShown()).host;
    if (second === first) throw new Error(`the root shown stayed ${first} after the failover`);
    // The password change then fails on the way (a redirect to a closed port).
    await admin("fault", { host: second, path: "/api/profile/change-password", redirect: "https://127.0.0.1:1/" });
    await byTestId("pw-current").fill("demo-password-1");
    await byTestId("pw-new").fill("demo-password-9");
    await byTestId("pw-confirm").fill("demo-password-9");
    await byTestId("save-password").click();
    await expectShown(byTestId("settings-status"), "网络连接失败，请检查网络后重试", 30_000);
    if (/[A-Za-z]/.test(await byTestId("settings-status").textContent())) throw new Error("the failure is not in the page's language");
    await expectText(byTestId("current-root"), "当前使用：https://" + second);
    const hits = async (host) => (await admin("hits", { host, path: "/api/profile/change-password" })).count;
    if ((await hits(second)) !== 1 || (await hits(first)) !== 0) throw new Error(`requests: ${first} ${await hits(first)}, ${second} ${await hits(second)}`);
    await shot("36-settings-transport-failure");
    await admin("clear");
  });

  await step("settings: a short new password is refused without a call; a root change is blocked while connected", async () => {
    await ensureConnected();
    await byTestId("rail-settings").click();
    await expectShown(byTestId("current-root"), /^当前使用：https:\/\//);
    const sent = bridgeCalls.WebChangePassword ?? 0;
    await byTestId("pw-current").fill("demo-password-1");
    await byTestId("pw-new").fill("1234567");
    await byTestId("pw-confirm").fill("1234567");
    await byTestId("save-password").click();
    await expectShown(byTestId("settings-status"), "请填写当前密码，新密码至少8位且两次输入一致");
    if ((bridgeCalls.WebChangePassword ?? 0) !== sent) throw new Error("a refused password was sent");
    await byTestId("root-field").fill("https://api2.velmora.test");
    await byTestId("save-root").click();
    await expectShown(byTestId("root-error"), "请先断开连接再修改服务域名");
    if (bridgeCalls.SetAPIRoot) throw new Error("the root was changed while connected");
    await expectText(byTestId("status"), "已连接");
    await shot("36-settings");
  });

  await step("settings: a root the back end refuses keeps the user signed in on the old one, the reason beside the field", async () => {
    await byTestId("rail-connection").click();
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "未连接", 30_000);
    await byTestId("rail-settings").click();
    const before = ((await byTestId("current-root").textContent()) ?? "").trim();
    for (const [typed, reason] of [["https://127.0.0.1:1", "请输入不含路径、端口及凭据的HTTPS根域名"], ["abc", /根域名健康检查失败|该域名未提供有效的新服服务/]]) {
      await byTestId("root-field").fill(typed);
      await byTestId("save-root").click();
      await expectShown(byTestId("root-error"), reason, 30_000);
      if (await byTestId("login-card").count()) throw new Error(`signed out by the refused root ${typed}`);
      await expectText(byTestId("current-root"), before);
    }
    await shot("36-settings-root-refused");
    await byTestId("rail-connection").click();
    await byTestId("account-card").waitFor();
  });

  await step("registration through the digit captcha ends in 注册失败 with a new challenge", async () => {
    await byTestId("rail-connection").click();
    await byTestId("sign-out").click();
    await expectText(byTestId("message"), "已退出网站登录", 30_000);
    // The site's anti-bot settings fail: the dialog says it could not load the check and
    // offers to try again, instead of showing a form that may not be the site's.
    await admin("fault", { path: "/api/auth/antibot-config", status: 500 });
    await byTestId("register").click();
    await byTestId("register-dialog").waitFor();
    await expectShown(byTestId("reg-error"), "无法加载注册验证，请点击“重试”：");
    await expectShown(byTestId("reg-retry"), "重试");
    if (await byTestId("reg-image").count()) throw new Error("the image form shows without the site's settings");
    if (!(await byTestId("reg-submit").isDisabled())) throw new Error("the form can be sent without a check");
    await shot("37-register-check-failed");
    await admin("clear");
    await byTestId("reg-retry").click();
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-testid="reg-image"] img');
      return !!img && img.complete && img.naturalWidth > 0;
    });
    if (await byTestId("reg-error").count()) throw new Error(`error stayed: ${await byTestId("reg-error").textContent()}`);
    const images = bridgeCalls.WebCaptchaImage ?? 0;
    await byTestId("reg-account").fill("new-user@example.com");
    await byTestId("reg-password").fill("new-password-1");
    await byTestId("reg-confirm").fill("new-password-1");
    await byTestId("reg-code").fill("12345");
    if ((await byTestId("reg-code").inputValue()) !== "1234") throw new Error("the code field takes more than 4 characters");
    await page.keyboard.press("Enter");
    await expectShown(byTestId("reg-error"), "注册失败");
    if ((await byTestId("reg-error").textContent()).trim() !== "注册失败") throw new Error(`error: ${await byTestId("reg-error").textContent()}`);
    if (bridgeCalls.WebRegister !== 1) throw new Error(`${bridgeCalls.WebRegister} registrations sent`);
    if (bridgeCalls.WebCaptchaImage !== images + 1) throw new Error("no new challenge after the refusal");
    if ((await byTestId("reg-code").inputValue()) !== "") throw new Error("the old code stayed");
    await expectInView(byTestId("reg-submit"));
    // Accounts are made on the site: its page is offered right there.
    await expectShown(byTestId("reg-site"), "前往网站注册");
    await shot("37-register-refused");
    await page.mouse.click(5, 300);
    await byTestId("register-dialog").waitFor({ state: "detached" });

    // The site asks its question instead of the image; its settings answer slowly. While
    // they load, nothing of the last challenge shows and nothing reads as being submitted.
    await admin("antibot", { mode: "smart" });
    await admin("fault", { path: "/api/auth/antibot-config", hang_ms: 1500, times: 1 });
    await byTestId("register").click();
    await byTestId("register-dialog").waitFor();
    await expectShown(byTestId("reg-check"), "正在加载注册验证…", 1000);
    if (await byTestId("reg-image").count()) throw new Error("the last challenge shows on reopening");
    if ((await byTestId("reg-submit").textContent()).trim() !== "注册并登录") throw new Error(`submit reads ${await byTestId("reg-submit").textContent()}`);
    await shot("38-register-reopening");
    await expectShown(byTestId("reg-smart"), "哪一个是水果？");
    await byTestId("reg-account").fill("new-user@example.com");
    await byTestId("reg-password").fill("new-password-1");
    await byTestId("reg-confirm").fill("new-password-1");
    await byTestId("reg-submit").click();
    await expectShown(byTestId("reg-error"), "请选择一个答案");
    await page.getByLabel("苹果").check();
    await byTestId("reg-submit").click();
    await expectShown(byTestId("reg-error"), "注册失败");
    if (bridgeCalls.WebRegister !== 2) throw new Error(`${bridgeCalls.WebRegister} registrations sent`);
    await shot("38-register-smart");
    await admin("clear");
  });
  // Last: the program ends here.
  await step("关闭软件 while connected on a paid plan asks first; after it the tab says the program is gone", async () => {
    if (await byTestId("register-dialog").count()) {
      await page.mouse.click(5, 300);
      await byTestId("register-dialog").waitFor({ state: "detached" });
    }
    await byTestId("account").fill("demo@example.com");
    await byTestId("password").fill("demo-password-1");
    await byTestId("sign-in").click();
    await expectText(byTestId("message"), "登录成功，当前域名：", 60_000);
    await ensureConnected();
    await page.getByRole("button", { name: "关闭软件" }).click();
    await expectShown(byTestId("confirm-text"), "关闭软件会断开当前连接，但不会停止计费。仍要关闭吗？（停止计费请先在连接页点击「停止计费」）");
    await byTestId("confirm-cancel").click();
    await page.waitForTimeout(1000);
    await expectText(byTestId("status"), "已连接", 1000);
    await page.getByRole("button", { name: "关闭软件" }).click();
    await byTestId("confirm-ok").click();
    await expectShown(byTestId("exited"), "Velmora 已关闭，连接已断开。", 20_000);
    await shot("40-exited");
  });
} catch {
  failed = true;
} finally {
  await context.close();
}
console.log(`${results.filter((r) => r.ok).length}/${results.length} steps passed`);
process.exit(failed ? 1 : 0);
