import { describe, expect, it } from "vitest";
import { createPanel, integrityNote } from "../src/lib/panel";
import { started } from "./fakeBackEnd";

describe("core integrity", () => {
  it.each([
    [{ ok: true, size: 900_000 }, "核心组件完好", "success"],
    [{ ok: true, repaired: true, source: "backup" }, "核心组件已修复（来源：本地备份）", "success"],
    [{ ok: true, repaired: true, source: "download" }, "核心组件已修复（来源：官网下载）", "success"],
    [
      { ok: false, need_download: true, reason: "核心组件缺失（可能被安全软件删除），本地备份也已损坏或丢失，需要重新下载核心组件" },
      "核心组件缺失（可能被安全软件删除），本地备份也已损坏或丢失，需要重新下载核心组件；可点击“下载修复核心”",
      "error",
    ],
    [{ ok: false, reason: "核心组件校验不通过（文件被修改或版本不匹配），下载修复失败，请将本软件安装目录加入杀毒软件白名单后重新安装" }, "核心组件校验不通过（文件被修改或版本不匹配），下载修复失败，请将本软件安装目录加入杀毒软件白名单后重新安装", "error"],
    [null, "核心组件检查失败", "error"],
  ])("%j says %s", (result, text, kind) => {
    expect(integrityNote(result)).toEqual({ text, kind });
  });

  it.each([
    [false, 0],
    [true, 1],
  ])("a repair by download runs only after the user agreed (%s)", async (agree, downloads) => {
    const t = await started();
    await t.start();
    const asked: string[] = [];
    t.be.methods.RepairSingboxByDownload = () => ({ ok: true, repaired: true, source: "download" });
    const panel = createPanel(t.ses, {
      on: () => () => {},
      confirm: async (text) => (asked.push(text), agree),
      uuid: () => "u",
      sleep: async () => {},
      showRoutes: () => {},
      saveDiagnostics: async () => "",
      openRecharge: () => {},
    });
    await panel.repairCore();
    expect(asked).toHaveLength(1);
    expect(t.be.named("LegacyApp.RepairSingboxByDownload")).toHaveLength(downloads);
    expect(panel.row()?.text ?? "").toBe(agree ? "核心组件已修复（来源：官网下载）" : "");
  });
});
