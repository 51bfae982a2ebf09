// @vitest-environment happy-dom
import { createApp, nextTick } from "vue";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "./helpers";

const call = vi.fn();
vi.mock("../src/bridge", () => ({ call: (...a: unknown[]) => call(...a), on: vi.fn(), transportKind: () => "window" }));

const App = (await import("../src/App.vue")).default;

let root: HTMLElement;
let app: ReturnType<typeof createApp> | null = null;

function mount() {
  root = document.createElement("div");
  document.body.append(root);
  app = createApp(App);
  app.mount(root);
}

const text = (id: string) => root.querySelector(`[data-testid="${id}"]`)?.textContent?.trim() ?? null;

function backEnd(replies: Record<string, () => Promise<unknown>>) {
  call.mockImplementation((_object: string, method: string) => (replies[method] ?? (async () => null))());
}

beforeEach(() => call.mockReset());
afterEach(() => {
  app?.unmount();
  root.remove();
});

describe("App", () => {
  it.each([
    [{ mode: "rule_v4", entries: [{}, {}, {}], proxy_all_apps: true }, "智能分流", "3", "开"],
    [{ mode: "global", entries: null, proxy_all_apps: false }, "全局代理", "0", "关"],
    [{ mode: "", entries: [] }, "全局代理", "0", "关"],
    [null, "全局代理", "0", "关"],
  ])("shows state %j", async (state, mode, entries, allApps) => {
    backEnd({ AppVersion: async () => "1.4.0", LoadState: async () => state });
    mount();
    await settle();
    expect(text("error")).toBeNull();
    expect(text("version")).toBe("版本 v1.4.0");
    expect(text("mode")).toBe(mode);
    expect(text("entries")).toBe(entries);
    expect(text("proxy-all-apps")).toBe(allApps);
    expect(root.textContent).toContain(`全部应用代理：${allApps}`);
  });

  it("says it is connecting, records the page opening, then shows a failure verbatim", async () => {
    let fail!: (e: Error) => void;
    backEnd({
      AppVersion: async () => "1.4.0",
      LoadState: () => new Promise((_r, reject) => (fail = reject)),
      Trace: async () => Promise.reject(new Error("trace down")),
    });
    mount();
    await nextTick();
    expect(text("loading")).toBe("正在连接后台…");
    expect(call).toHaveBeenCalledWith("App", "Trace", "ui.action", JSON.stringify({ action: "page_open" }));

    fail(new Error("读取配置失败：文件已损坏"));
    await settle();
    expect(text("loading")).toBeNull();
    expect(text("error")).toBe("读取配置失败：文件已损坏");
    expect(text("mode")).toBeNull();
  });
});
