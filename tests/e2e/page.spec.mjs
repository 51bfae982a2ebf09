// The page against the sandbox provider, in a real browser: sign-in with failover, purchase
// with the quote check and the order retry, automatic connect, node test, SNI change,
// repair and session expiry. Each step keeps a screenshot.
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
const ca = fs.readFileSync(env("VLM_SANDBOX_CA"));
const artifacts = env("VLM_ARTIFACTS");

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
async function expectText(locator, text, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  let last = "";
  while (Date.now() < deadline) {
    last = ((await locator.textContent({ timeout: 1000 }).catch(() => "")) ?? "").trim();
    if (typeof text === "string" ? last.includes(text) : text.test(last)) return last;
    await page.waitForTimeout(150);
  }
  throw new Error(`expected ${text} in ${locator}, last saw "${last}"`);
}

// Service requests the page sends through the bridge, arguments without the token.
const serviceCalls = [];
let connectCalls = 0;

const context = await chromium.launchPersistentContext(env("VLM_PROFILE"), {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width: 896, height: 590 },
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
let failed = false;
try {
  page = context.pages()[0] ?? (await context.newPage());
  page.on("request", (req) => {
    if (!req.url().endsWith("/bridge/call")) return;
    try {
      const body = JSON.parse(req.postData() ?? "{}");
      if (body.object === "App" && body.method === "Request") serviceCalls.push({ path: body.args[0], body: body.args[2] });
      if (body.object === "App" && body.method === "Connect") connectCalls++;
    } catch {
      /* not ours */
    }
  });
  page.on("pageerror", (err) => console.log("page error:", err.message));

  await step("sign-in while the primary service root answers 502", async () => {
    await admin("fault", { host: "api.velmora.test", path: "*", status: 502 });
    await page.goto(url);
    await byTestId("login-card").waitFor();
    await shot("01-login");
    await byTestId("account").fill("demo@example.com");
    await byTestId("password").fill("demo-password-1");
    await byTestId("sign-in").click();
    await expectText(byTestId("message"), "登录成功，当前域名：", 60_000);
    await byTestId("account-card").waitFor();
    await expectText(byTestId("display-name"), "demo@example.com");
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

  await step("a changed quote is shown, not ordered", async () => {
    await expectText(byTestId("connect-label"), "点击开通");
    await byTestId("connect-button").click();
    await byTestId("purchase-dialog").waitFor();
    await expectText(byTestId("open-order"), "直接开通");
    await admin("price", { quote_delta: 1000 });
    const before = serviceCalls.filter((c) => c.path === "orders").length;
    await byTestId("open-order").click();
    await expectText(byTestId("purchase-status"), "价格或计费规则已更新，请核对后重新点击开通。");
    if (serviceCalls.filter((c) => c.path === "orders").length !== before) throw new Error("ordered after a changed quote");
    await shot("03-quote-changed");
    await admin("price", { quote_delta: 0 });
  });

  await step("an order answered 500 is retried with the same request key, then connects", async () => {
    // Every root answers 500 (the back end fails over between roots on a 5xx).
    await admin("fault", { path: "/new-service/api/orders", status: 500 });
    await byTestId("open-order").click();
    await expectText(byTestId("purchase-status"), "暂未确认申请结果，请重试原申请。");
    await expectText(byTestId("open-order"), "重试原申请");
    await shot("04-order-unknown");
    await admin("clear");
    await byTestId("open-order").click();
    await expectText(byTestId("panel-error"), /开通已提交，正在同步授权，完成后自动连接…|权益已生效|已开通并连接/);
    const orders = serviceCalls.filter((c) => c.path === "orders").map((c) => JSON.parse(c.body));
    if (orders.length !== 2 || !orders[0].request_key || orders[0].request_key !== orders[1].request_key) {
      throw new Error(`orders sent: ${JSON.stringify(orders)}`);
    }
    await expectText(byTestId("status"), "已连接", 90_000);
    await expectText(byTestId("connect-label"), "已连接");
    await expectText(byTestId("panel-error"), "已开通并连接");
    await shot("05-connected");
  });

  await step("node test picks the fastest line", async () => {
    // The slow node must not be the connected one: the back end renews the connected node's
    // lease through the same service client, and a delayed renewal would stall the other
    // nodes' tests by as much. So the connected 香港 01 fails outright and 美国 高速 is slow.
    await admin("node", { id: "hk-1", fail: true });
    await admin("node", { id: "us-fast", delay_ms: 2500 });
    await byTestId("current-line").click();
    await byTestId("node-dialog").waitFor();
    await byTestId("node-test").click();
    await expectText(byTestId("current-line-name"), "日本 01", 120_000);
    await expectText(byTestId("node-dialog-message"), "线路已切换并重新连接", 90_000);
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
    await expectText(byTestId("settings-message"), "伪装域名已更换并重新连接", 90_000);
    await shot("07-sni");
    await page.keyboard.press("Escape");
  });

  await step("repair succeeds on the second SNI", async () => {
    await admin("sni", { sni: "cdn.velmora.test", refuse: true });
    await byTestId("repair").click();
    await byTestId("repair-progress").waitFor();
    await shot("08-repairing");
    await expectText(byTestId("panel-error"), "修复成功，已通过 Google 实际访问验证", 150_000);
    await expectText(byTestId("status"), "已连接");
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
    await byTestId("repair").click();
    await byTestId("repair-progress").waitFor();
    await expectText(byTestId("panel-error"), "暂未找到可访问 Google 的线路，请稍后重试或导出诊断日志。", 170_000);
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
    // The service itself holds the restored SNI, as the settings dialog reads it back.
    await byTestId("protocol-row").click();
    await byTestId("settings-dialog").waitFor();
    await byTestId("sni-choice").waitFor({ timeout: 20_000 });
    const shown = await byTestId("sni-choice").inputValue();
    if (shown !== "line.velmora.test") throw new Error(`the service kept SNI ${shown}`);
    await page.keyboard.press("Escape");
    await admin("clear");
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
    await expectText(byTestId("panel-error"), "已取消修复", 60_000);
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

  await step("a 401 marks the session expired", async () => {
    await admin("revoke");
    await byTestId("refresh").click();
    // The repair's result still holds the error row; the card shows the expiry.
    await expectText(byTestId("billing-card"), "登录已过期，请重新登录");
    await shot("12-expired");
  });
} catch {
  failed = true;
} finally {
  await context.close();
}
console.log(`${results.filter((r) => r.ok).length}/${results.length} steps passed`);
process.exit(failed ? 1 : 0);
