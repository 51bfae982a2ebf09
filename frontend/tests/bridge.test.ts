// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// bridge.ts picks its transport once, when it loads, so every case loads a
// fresh copy after arranging the window.
async function loadBridge() {
  vi.resetModules();
  return import("../src/bridge");
}

beforeEach(() => {
  delete window.webkit;
  delete window.__velmoraResolve;
  delete window.__velmoraEvent;
  sessionStorage.clear();
});

afterEach(() => {
  delete window.webkit;
});

describe("bridge", () => {
  it("uses the WebKit message handler when the window provides one", async () => {
    const posted: string[] = [];
    window.webkit = { messageHandlers: { velmora: { postMessage: (m) => void posted.push(m as string) } } };
    const bridge = await loadBridge();
    expect(bridge.transportKind()).toBe("window");

    const version = bridge.call<string>("LegacyApp", "AppVersion");
    const { id } = JSON.parse(posted[0]);
    window.__velmoraResolve!(id, { ok: true, result: "2.0.1" });
    await expect(version).resolves.toBe("2.0.1");

    const got: unknown[] = [];
    const off = bridge.on("status", (d) => got.push(d));
    window.__velmoraEvent!("status", "up");
    off();
    window.__velmoraEvent!("status", "down");
    expect(got).toEqual(["up"]);
  });

  it("falls back to the serve transport in an ordinary browser", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    window.webkit = { messageHandlers: {} };
    const bridge = await loadBridge();
    expect(bridge.transportKind()).toBe("serve");
    expect(window.__velmoraResolve).toBeUndefined();
    // No token in this page's address: nothing may be sent without one.
    await expect(bridge.call("App", "X")).rejects.toThrow("页面缺少令牌");
  });
});
