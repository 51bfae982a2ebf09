import { describe, expect, it } from "vitest";
import { chipLabel, chipTooltip, createUpdater, INSTALL_DISCONNECT_TEXT, takeCheck } from "../src/lib/update";
import type { UpdateView } from "../src/lib/update";
import { settle } from "./helpers";
import { started } from "./fakeBackEnd";

const view = (over: Partial<UpdateView> = {}): UpdateView => ({
  current: "2.1.9",
  latest: "",
  status: "",
  hasUpdate: false,
  url: "",
  downloading: false,
  progress: 0,
  installer: "",
  checking: false,
  ...over,
});

describe("version chip", () => {
  it.each<[Partial<UpdateView>, string, string]>([
    [{}, "检查更新", "点击检查更新（当前 v2.1.9）"],
    [{ status: "已是最新版本 2.1.9" }, "检查更新", "已是最新版本 2.1.9"],
    [{ checking: true, status: "已是最新版本 2.1.9" }, "检查中...", "已是最新版本 2.1.9"],
    [{ hasUpdate: true, latest: "v2.1.10" }, "升级", "点击升级到 v2.1.10（当前 v2.1.9）"],
    [{ hasUpdate: true }, "升级", "点击升级到 新版本（当前 v2.1.9）"],
    [{ hasUpdate: true, latest: "v2.1.10", downloading: true, progress: 37 }, "下载 37%", "点击升级到 v2.1.10（当前 v2.1.9）"],
    [{ hasUpdate: true, latest: "v2.1.10", installer: "/u/velmora.deb", progress: 100 }, "立即安装", "点击升级到 v2.1.10（当前 v2.1.9）"],
    [{ hasUpdate: true, latest: "v2.1.10", installer: "/u/velmora.deb", launched: true }, "安装程序已启动", "点击升级到 v2.1.10（当前 v2.1.9）"],
    // An ignored offer is not offered from the chip either.
    [{ hasUpdate: true, latest: "v2.1.10", installer: "/u/velmora.deb", hidden: true, status: "发现新版本" }, "检查更新", "发现新版本"],
    // Checking wins over everything; a download running wins over a ready installer.
    [{ checking: true, downloading: true, installer: "/x" }, "检查中...", "点击检查更新（当前 v2.1.9）"],
    [{ downloading: true, progress: 0, installer: "/x" }, "下载 0%", "点击检查更新（当前 v2.1.9）"],
  ])("%j reads %s with tooltip %s", (over, label, tooltip) => {
    const u = view(over);
    expect(chipLabel(u)).toBe(label);
    expect(chipTooltip(u)).toBe(tooltip);
  });

  it.each([
    [
      { has_update: true, latest_version: "2.1.10", current_version: "2.1.9", message: "发现新版本 2.1.10（当前 2.1.9）", source: "code.velmora.test", download_url: "https://x/y.deb" },
      { hasUpdate: true, latest: "v2.1.10", status: "发现新版本 2.1.10（当前 2.1.9）（来源 code.velmora.test）", url: "https://x/y.deb", installer: "/old.deb", progress: 100 },
    ],
    [
      { has_update: false, latest_version: "2.1.9", message: "已是最新版本 2.1.9", source: "bucket.velmora.test" },
      { hasUpdate: false, latest: "v2.1.9", status: "已是最新版本 2.1.9（来源 bucket.velmora.test）", url: "", installer: "", progress: 0 },
    ],
    // No feed answered: no source, no latest; a downloaded installer is forgotten.
    [
      { has_update: false, current_version: "2.1.9", message: "暂时无法检查更新，请稍后重试或前往官网下载" },
      { hasUpdate: false, latest: "", status: "暂时无法检查更新，请稍后重试或前往官网下载", url: "", installer: "", progress: 0 },
    ],
  ])("takes %j", (result, expected) => {
    const u = view({ installer: "/old.deb", progress: 100 });
    expect(takeCheck(u, result)).toBe(expected.status);
    expect(u).toMatchObject(expected);
    expect(chipTooltip(u)).toBe(u.hasUpdate ? "点击升级到 v2.1.10（当前 v2.1.9）" : expected.status);
  });
});

async function withUpdate() {
  const t = await started();
  const alerts: string[] = [];
  const listeners = new Map<string, ((d: unknown) => void)[]>();
  const emit = (name: string, d: unknown) => (listeners.get(name) ?? []).forEach((f) => f(d));
  const on = (name: string, f: (d: unknown) => void) => {
    listeners.set(name, [...(listeners.get(name) ?? []), f]);
    return () => listeners.set(name, (listeners.get(name) ?? []).filter((g) => g !== f));
  };
  t.be.methods.AppVersion = () => "2.1.9";
  t.be.methods.CheckUpdate = () => ({
    has_update: true,
    latest_version: "2.1.10",
    current_version: "2.1.9",
    message: "发现新版本 2.1.10（当前 2.1.9）",
    source: "code.velmora.test",
    download_url: "https://code.velmora.test/velmora/client/releases/download/v1.0/velmora-2.1.10-amd64.deb",
  });
  const asked: string[] = [];
  let yes = true;
  const confirm = async (text: string) => (asked.push(text), yes);
  const updater = createUpdater(t.ses, { on, alert: (text) => alerts.push(text), confirm });
  await t.start();
  return { ...t, updater, alerts, emit, listeners, asked, answer: (v: boolean) => (yes = v) };
}

describe("update flows", () => {
  it("checks at start without a message, then downloads with progress and installs", async () => {
    const t = await withUpdate();
    const u = t.updater.u;
    expect(u.current).toBe("2.1.9");
    expect(u.hasUpdate).toBe(true);
    expect(t.ses.s.message).not.toContain("发现新版本");

    let finish!: (v: unknown) => void;
    t.be.methods.DownloadUpdate = () => new Promise((r) => (finish = r));
    t.updater.chipClick();
    await settle();
    expect(t.be.named("LegacyApp.DownloadUpdate")).toEqual([[u.url]]);
    expect(u.downloading).toBe(true);
    t.emit("update:progress", 12);
    expect(t.updater.label()).toBe("下载 12%");
    t.emit("update:progress", "not a number");
    t.emit("update:progress", 57);
    expect(u.progress).toBe(57);
    // A second click while it runs starts nothing.
    t.updater.chipClick();
    finish({ done: true, file_path: "/data/updates/velmora-2.1.10-amd64.deb", message: "" });
    await settle();
    expect(t.be.named("LegacyApp.DownloadUpdate")).toHaveLength(1);
    expect(t.listeners.get("update:progress")).toEqual([]);
    expect(u.progress).toBe(100);
    expect(t.updater.label()).toBe("立即安装");

    t.be.methods.RunInstaller = () => "安装包校验失败，请重新下载";
    await t.updater.install();
    expect(t.alerts).toEqual(["安装包校验失败，请重新下载"]);
    t.be.methods.RunInstaller = () => "";
    t.updater.chipClick();
    await settle();
    expect(t.be.named("LegacyApp.RunInstaller")).toHaveLength(2);
    expect(t.be.named("LegacyApp.RunInstaller")[1]).toEqual(["/data/updates/velmora-2.1.10-amd64.deb"]);
    expect([t.alerts.length, t.updater.label()]).toEqual([1, "安装程序已启动"]);
    // Started once: neither the chip nor the banner starts it again.
    t.updater.chipClick();
    await settle();
    await t.updater.install();
    expect(t.be.named("LegacyApp.RunInstaller")).toHaveLength(2);
    // Nothing was connected, so nothing was asked.
    expect(t.asked).toEqual([]);
  });

  it("asks before an install ends the live connection, and keeps it on no", async () => {
    const t = await withUpdate();
    await t.ses.connect();
    t.be.methods.DownloadUpdate = () => ({ done: true, file_path: "/u/velmora-2.1.10-amd64.deb" });
    await t.updater.download();
    t.be.methods.RunInstaller = () => "";
    t.answer(false);
    await t.updater.install();
    expect([t.asked, t.be.named("LegacyApp.RunInstaller"), t.ses.s.connected]).toEqual([[INSTALL_DISCONNECT_TEXT], [], true]);
    expect(t.updater.label()).toBe("立即安装");
  });

  it.each([
    ["withdrawn", { has_update: false, latest_version: "2.1.9", message: "已是最新版本 2.1.9" }, "该更新已撤回，无需安装：已是最新版本 2.1.9", "检查更新"],
    ["replaced by a newer one", { has_update: true, latest_version: "2.1.11", message: "发现新版本 2.1.11", download_url: "https://x/velmora-2.1.11-amd64.deb" }, "有更新的版本 v2.1.11，请重新下载", "升级"],
  ])("an offer %s since the download is not installed", async (_name, check, said, label) => {
    const t = await withUpdate();
    t.be.methods.DownloadUpdate = () => ({ done: true, file_path: "/u/velmora-2.1.10-amd64.deb" });
    await t.updater.download();
    t.be.methods.RunInstaller = () => "";
    t.be.methods.CheckUpdate = () => check;
    t.updater.chipClick();
    await settle();
    expect([t.be.named("LegacyApp.RunInstaller"), t.ses.s.message, t.updater.label()]).toEqual([[], said, label]);
  });

  it("an ignored offer is not installed from the chip: a click checks again", async () => {
    const t = await withUpdate();
    t.be.methods.DownloadUpdate = () => ({ done: true, file_path: "/u/velmora-2.1.10-amd64.deb" });
    await t.updater.download();
    t.be.methods.RunInstaller = () => "";
    t.updater.ignore();
    expect(t.updater.label()).toBe("检查更新");
    const checks = t.be.named("LegacyApp.CheckUpdate").length;
    t.updater.chipClick();
    await settle();
    expect(t.be.named("LegacyApp.RunInstaller")).toEqual([]);
    expect(t.be.named("LegacyApp.CheckUpdate")).toHaveLength(checks + 1);
    // Still offered: the banner and the chip offer it again.
    expect([t.updater.u.hidden, t.updater.label()]).toEqual([false, "立即安装"]);
  });

  it("an install that ends the connection says so, not that the line dropped", async () => {
    const t = await withUpdate();
    await t.ses.connect();
    t.be.methods.DownloadUpdate = () => ({ done: true, file_path: "/u/velmora-2.1.10-amd64.deb" });
    await t.updater.download();
    t.be.methods.RunInstaller = () => {
      t.be.status.running = false;
      return "";
    };
    await t.updater.install();
    expect(t.asked).toEqual([INSTALL_DISCONNECT_TEXT]);
    expect(t.ses.s.connected).toBe(false);
    expect(t.ses.s.message).toBe("已断开连接，安装程序已启动");
    await t.poll();
    expect(t.ses.s.message).toBe("已断开连接，安装程序已启动");
  });

  it.each([
    [() => ({ done: false, message: "安装包下载不完整，请重试" }), "下载失败：安装包下载不完整，请重试"],
    [() => ({ done: true }), "下载失败：未知错误"],
    [
      () => {
        throw new Error("连接中断");
      },
      "下载出错：连接中断",
    ],
  ])("a failed download is an alert (%#)", async (answer, text) => {
    const t = await withUpdate();
    t.be.methods.DownloadUpdate = answer;
    await t.updater.download();
    expect(t.alerts).toEqual([text]);
    expect(t.updater.u.downloading).toBe(false);
    expect(t.updater.u.installer).toBe("");
    expect(t.updater.label()).toBe("升级");
  });

  it("a user-started check says its result, with the source, or its failure", async () => {
    const t = await withUpdate();
    t.be.methods.CheckUpdate = () => ({ has_update: false, latest_version: "2.1.9", message: "已是最新版本 2.1.9", source: "api.velmora.test" });
    t.updater.u.hidden = true;
    const checking = t.updater.check();
    expect(t.ses.s.message).toBe("正在检查更新...");
    expect(t.updater.label()).toBe("检查中...");
    await checking;
    expect(t.ses.s.message).toBe("已是最新版本 2.1.9（来源 api.velmora.test）");
    expect(t.updater.u.hidden).toBe(false);
    t.be.methods.CheckUpdate = () => {
      throw new Error("超时");
    };
    await t.updater.check();
    expect(t.ses.s.message).toBe("检查更新出错: 超时");
  });

  it("an update without a package opens the download page, or says where to go without a root", async () => {
    const t = await withUpdate();
    t.be.methods.CheckUpdate = () => ({ has_update: true, latest_version: "2.1.10", message: "发现新版本" });
    await t.updater.check();
    t.be.methods.WebOpenSite = () => ({ success: true });
    t.updater.chipClick();
    await settle();
    expect(t.be.named("LegacyApp.WebOpenSite")).toEqual([["https://api.velmora.test", "/download"]]);
    t.ses.s.siteRoot = "";
    t.ses.s.rootOptions = [];
    await t.updater.openDownloadPage();
    expect(t.ses.s.message).toBe("请前往官网下载最新版本");
  });
});
