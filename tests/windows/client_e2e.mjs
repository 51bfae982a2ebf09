// The Windows program in serve mode under Wine, driven through its page at the window's size
// (896x590): sign in, buy, connect; Wine's registry then points at the core and a fetch crosses
// the tunnel; disconnect puts the user's own values back exactly; the update of the next version
// is found, downloaded from the sandbox, checked, and started only after the connection was
// stopped and the values put back. Leaves the client connected again at the end for the crash
// half of the test (client_e2e.sh).
import { execFile } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(new URL("../../frontend/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const env = (k) => {
  const v = process.env[k];
  if (!v) throw new Error(`missing ${k}`);
  return v;
};
const url = env("VLM_URL");
const caFile = env("VLM_SANDBOX_CA");
const sandboxPort = env("VLM_SANDBOX_PORT");
const artifacts = env("VLM_ARTIFACTS");
// A program printing the Internet Settings values the test watches, one "NAME TYPE VALUE" a line.
const readRegistry = env("VLM_READ_REGISTRY");
const before = env("VLM_REGISTRY_BEFORE");
const installerRecord = env("VLM_INSTALLER_RECORD");
const nextInstaller = env("VLM_NEXT_INSTALLER");
const dataDir = env("VLM_DATA_DIR");

/** One admin switch of the sandbox. */
function admin(name, body = {}) {
  const data = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = https.request(
      {
        host: "127.0.0.1",
        port: Number(sandboxPort),
        servername: "admin.velmora.test",
        path: `/__sandbox/${name}`,
        method: "POST",
        ca: fs.readFileSync(caFile),
        headers: { Host: "admin.velmora.test", "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) },
      },
      (res) => {
        let text = "";
        res.on("data", (c) => (text += c));
        res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`${name}: ${res.statusCode} ${text}`))));
      },
    );
    req.on("error", reject);
    req.end(data);
  });
}
const sha256 = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");

const run = (cmd, args) =>
  new Promise((resolve, reject) =>
    execFile(cmd, args, { timeout: 60_000 }, (err, out, errOut) => (err ? reject(new Error(`${cmd}: ${errOut || err.message}`)) : resolve(out.trim()))),
  );
const registry = () => run(readRegistry, []);

const context = await chromium.launchPersistentContext(env("VLM_PROFILE"), {
  executablePath: "/usr/bin/chromium",
  headless: true,
  viewport: { width: 896, height: 590 },
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
const page = context.pages()[0] ?? (await context.newPage());
const byTestId = (id) => page.getByTestId(id);
const shot = (name) => page.screenshot({ path: path.join(artifacts, `${name}.png`) });
async function expectText(locator, text, timeout = 30_000) {
  const deadline = Date.now() + timeout;
  let last = "";
  while (Date.now() < deadline) {
    last = (await locator.textContent({ timeout: 1000 }).catch(() => "")) ?? "";
    if (typeof text === "string" ? last.includes(text) : text.test(last)) return;
    await page.waitForTimeout(200);
  }
  throw new Error(`${locator} shows "${last}", expected ${text}`);
}
async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (err) {
    console.log(`FAIL ${name}: ${err && err.stack ? err.stack : err}`);
    await shot(`FAILED-${name.replace(/[^a-z0-9-]+/gi, "_")}`).catch(() => {});
    throw err;
  }
}

let failed = false;
try {
  page.on("dialog", (d) => d.dismiss().catch(() => {}));
  await step("sign in", async () => {
    await page.goto(url);
    await byTestId("login-card").waitFor({ timeout: 60_000 });
    await byTestId("account").fill("demo@example.com");
    await byTestId("password").fill("demo-password-1");
    await byTestId("sign-in").click();
    await byTestId("account-card").waitFor({ timeout: 90_000 });
    await expectText(byTestId("display-name"), "demo@example.com");
    // The welcome notices of a first sign-in.
    for (let i = 0; i < 2; i++) {
      const dialog = byTestId("notification-dialog");
      await dialog.waitFor({ timeout: 30_000 });
      await (i === 0 ? byTestId("notification-ok") : byTestId("notification-ignore")).click();
    }
    await byTestId("notification-dialog").waitFor({ state: "detached" });
    await shot("win-01-signed-in");
  });

  await step("buy, then connected: the registry points at the core and a fetch crosses the tunnel", async () => {
    await expectText(byTestId("connect-label"), "点击开通");
    await byTestId("connect-button").click();
    await byTestId("purchase-dialog").waitFor();
    await byTestId("open-order").click();
    await expectText(byTestId("status"), "已连接", 120_000);
    await shot("win-02-connected");
    const now = await registry();
    if (!now.includes("ProxyEnable REG_DWORD 0x1") || !now.includes("ProxyServer REG_SZ 127.0.0.1:20880")) {
      throw new Error(`registry while connected:\n${now}`);
    }
    const got = await run("curl", ["-sS", "--max-time", "30", "--proxy", "http://127.0.0.1:20880", "--cacert", caFile,
      `https://lists.velmora.test:${sandboxPort}/roots/url.txt`]);
    if (got !== "api2.velmora.test|api3.velmora.test") throw new Error(`through the tunnel: ${got}`);
  });

  await step("disconnect puts the user's own values back exactly", async () => {
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "未连接", 60_000);
    const now = await registry();
    if (now !== before) throw new Error(`registry after disconnect:\n${now}\nexpected:\n${before}`);
    await shot("win-03-disconnected");
  });

  await step("update: the next setup program is found, downloaded, and started after the proxy is put back", async () => {
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "已连接", 120_000);
    await admin("update", { version: "2.1.10", signature: "other" });
    await byTestId("version-chip").click();
    await expectText(byTestId("message"), "发现新版本 2.1.10（当前 2.1.9）", 60_000);
    const downloaded = path.join(dataDir, "updates", "velmora-2.1.10-setup.exe");
    // Not our publisher's: refused at the download, nothing kept, nothing started.
    for (const signature of ["other", "none", "tampered"]) {
      await admin("update", { version: "2.1.10", signature });
      await byTestId("update-download").click();
      await expectText(byTestId("confirm-text"), "下载失败：安装包签名无效", 120_000);
      await shot(`win-04-update-refused-${signature}`);
      await byTestId("confirm-ok").click();
      if (fs.existsSync(downloaded)) throw new Error(`a setup program ${signature} was kept`);
    }
    if (fs.existsSync(installerRecord)) throw new Error("a refused setup program was started");
    await admin("update", { version: "2.1.10", signature: "ours" });
    await byTestId("update-download").click();
    await byTestId("update-install").waitFor({ timeout: 120_000 });
    if (sha256(downloaded) !== sha256(nextInstaller)) throw new Error("the downloaded setup program differs from the one served");
    await byTestId("update-install").click();
    // Installing ends the live connection: the page asks first.
    await expectText(byTestId("confirm-ok"), "断开并安装");
    await byTestId("confirm-ok").click();
    await expectText(byTestId("message"), "安装程序已启动", 60_000);
    const started = fs.readFileSync(installerRecord, "utf8").trim().split("\n");
    if (started.length !== 1 || !started[0].endsWith("/updates/velmora-2.1.10-setup.exe")) throw new Error(`installer starts: ${JSON.stringify(started)}`);
    await expectText(byTestId("status"), "未连接", 30_000);
    const now = await registry();
    if (now !== before) throw new Error(`registry when the installer started:\n${now}\nexpected:\n${before}`);
    await shot("win-04-update-started");
    await admin("clear");
  });

  await step("connect again (the crash half follows)", async () => {
    await byTestId("connect-button").click();
    await expectText(byTestId("status"), "已连接", 120_000);
  });
} catch {
  failed = true;
} finally {
  await context.close();
}
process.exit(failed ? 1 : 0);
