import { describe, expect, it, vi } from "vitest";
import { MESSAGES } from "../src/lib/protocol";
import { createWindowTransport } from "../src/lib/windowTransport";
import type { WindowHost } from "../src/lib/windowTransport";
import { ManualTimers } from "./helpers";

function setup(postMessage: (message: unknown) => void = () => {}) {
  const posted: Array<{ id: number; object: string; method: string; args: unknown[] }> = [];
  const timers = new ManualTimers();
  const host: WindowHost = {
    webkit: {
      messageHandlers: {
        velmora: {
          postMessage(message: unknown) {
            // The back end parses a JSON string, not a structured object.
            expect(typeof message).toBe("string");
            posted.push(JSON.parse(message as string));
            postMessage(message);
          },
        },
      },
    },
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
  };
  const transport = createWindowTransport(host, 60_000);
  return { host, transport, posted, timers };
}

describe("window transport", () => {
  it("settles a call from one reply object that carries its id", async () => {
    const { host, transport, posted } = setup();
    const a = transport.call("LegacyApp", "AppVersion", []);
    const b = transport.call("App", "Copy", ["x"]);
    host.__velmoraReply!({ id: posted[1].id, ok: false, error: "不是新服订阅" });
    host.__velmoraReply!({ id: posted[0].id, ok: true, result: "2.1.9" });
    await expect(a).resolves.toBe("2.1.9");
    await expect(b).rejects.toThrow(new Error("不是新服订阅"));
  });

  it("posts {id, object, method, args} with unique increasing ids", () => {
    const { transport, posted } = setup();
    void transport.call("LegacyApp", "AppVersion", []);
    void transport.call("App", "Trace", ["ui.action", '{"action":"page_open"}']);
    expect(posted).toEqual([
      { id: posted[0].id, object: "LegacyApp", method: "AppVersion", args: [] },
      { id: posted[1].id, object: "App", method: "Trace", args: ["ui.action", '{"action":"page_open"}'] },
    ]);
    expect(posted[1].id).toBeGreaterThan(posted[0].id);
  });

  it.each<[string, unknown, { result?: unknown; error?: string }]>([
    ["result object", { ok: true, result: { mode: "rule_v4" } }, { result: { mode: "rule_v4" } }],
    ["result false", { ok: true, result: false }, { result: false }],
    ["missing result", { ok: true }, { result: null }],
    ["reply as JSON text", '{"ok":true,"result":"1.2.3"}', { result: "1.2.3" }],
    ["back-end error passed through", { ok: false, error: "订阅地址无效：请检查链接" }, { error: "订阅地址无效：请检查链接" }],
    ["error without text", { ok: false }, { error: MESSAGES.unknownError }],
    ["garbage", 42, { error: MESSAGES.badReply }],
    ["garbage text", "<html>", { error: MESSAGES.badReply }],
    ["no ok field", { result: 1 }, { error: MESSAGES.badReply }],
  ])("resolves by __velmoraResolve: %s", async (_name, reply, expected) => {
    const { host, transport, posted, timers } = setup();
    const promise = transport.call("LegacyApp", "X", []);
    host.__velmoraResolve!(posted[0].id, reply);
    if (expected.error !== undefined) {
      await expect(promise).rejects.toThrow(new Error(expected.error));
    } else {
      await expect(promise).resolves.toEqual(expected.result);
    }
    expect(timers.pending.size).toBe(0);
  });

  it("matches replies to calls by id, in any order, and ignores unknown or repeated ids", async () => {
    const { host, transport, posted } = setup();
    const a = transport.call("App", "A", []);
    const b = transport.call("App", "B", []);
    host.__velmoraResolve!(9999, { ok: true, result: "stray" });
    host.__velmoraResolve!(posted[1].id, { ok: true, result: "b" });
    host.__velmoraResolve!(posted[1].id, { ok: true, result: "again" });
    host.__velmoraResolve!(String(posted[0].id), { ok: true, result: "a" });
    await expect(a).resolves.toBe("a");
    await expect(b).resolves.toBe("b");
  });

  it("gives up after the time limit and ignores the late reply", async () => {
    const { host, transport, posted, timers } = setup();
    const promise = transport.call("App", "Connect", []);
    expect(timers.fire(60_000)).toBe(1);
    await expect(promise).rejects.toThrow(MESSAGES.timeout);
    expect(() => host.__velmoraResolve!(posted[0].id, { ok: true, result: 1 })).not.toThrow();
  });

  it("rejects at once when the message cannot be posted", async () => {
    const { transport, timers } = setup(() => {
      throw new Error("handler gone");
    });
    await expect(transport.call("App", "A", [])).rejects.toThrow(MESSAGES.disconnected);
    expect(timers.pending.size).toBe(0);
  });

  it("delivers __velmoraEvent to subscribers until they unsubscribe, isolating faulty ones", () => {
    const { host, transport } = setup();
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const seen: unknown[] = [];
    const other = vi.fn();
    const broken = transport.on("status", () => {
      throw new Error("screen bug");
    });
    const off = transport.on("status", (data) => seen.push(data));
    transport.on("traffic", other);

    host.__velmoraEvent!("status", { connected: true });
    off();
    host.__velmoraEvent!("status", { connected: false });
    broken();
    host.__velmoraEvent!(42, {});

    expect(seen).toEqual([{ connected: true }]);
    expect(logged).toHaveBeenCalledTimes(2);
    expect(other).not.toHaveBeenCalled();
  });
});
