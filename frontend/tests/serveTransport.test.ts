import { afterEach, describe, expect, it, vi } from "vitest";
import { MESSAGES } from "../src/lib/protocol";
import {
  RETRY_MAX_MS,
  RETRY_MIN_MS,
  TOKEN_STORAGE_KEY,
  createServeTransport,
} from "../src/lib/serveTransport";
import type { ServeHost, ServeTransport } from "../src/lib/serveTransport";
import { ManualTimers, settle } from "./helpers";

const T = "00112233445566778899aabbccddeeff";
const CALL_LIMIT = 600_000;

type Route = (init: RequestInit) => Promise<Response>;

interface Request {
  url: string;
  init: RequestInit;
}

/** Never answers, like a live server that has not replied yet; honours abort. */
const hang: Route = (init) =>
  new Promise((_resolve, reject) => {
    init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
  });

const json = (status: number, body: unknown) => async () => new Response(JSON.stringify(body), { status });

function setup(options: { hash?: string; stored?: string; routes?: Partial<Record<string, Route>> } = {}) {
  const requests: Request[] = [];
  const timers = new ManualTimers();
  const storage = new Map<string, string>();
  if (options.stored !== undefined) storage.set(TOKEN_STORAGE_KEY, options.stored);
  const listeners = new Set<() => void>();
  const replaced: string[] = [];
  const routes: Record<string, Route> = {
    "/bridge/call": json(200, { ok: true, result: null }),
    "/bridge/events": hang,
    "/bridge/visibility": async () => new Response(null, { status: 204 }),
    ...options.routes,
  } as Record<string, Route>;
  const doc = {
    visibilityState: "visible" as DocumentVisibilityState,
    addEventListener: (_t: "visibilitychange", l: () => void) => listeners.add(l),
    removeEventListener: (_t: "visibilitychange", l: () => void) => listeners.delete(l),
  };
  const host: ServeHost = {
    fetch: (url, init) => {
      requests.push({ url, init });
      return routes[url](init);
    },
    location: { hash: options.hash ?? "", pathname: "/", search: "?lang=zh" },
    history: { state: { kept: 1 }, replaceState: (_d, _u, url) => replaced.push(url) },
    document: doc,
    sessionStorage: {
      getItem: (k) => storage.get(k) ?? null,
      setItem: (k, v) => void storage.set(k, v),
    },
    setTimeout: timers.setTimeout,
    clearTimeout: timers.clearTimeout,
  };
  const transport = createServeTransport(host, CALL_LIMIT);
  const setVisibility = (state: DocumentVisibilityState) => {
    doc.visibilityState = state;
    listeners.forEach((l) => l());
  };
  const sent = (url: string) => requests.filter((r) => r.url === url);
  return { transport, requests, sent, timers, storage, replaced, setVisibility, listeners };
}

let live: ServeTransport[] = [];
function track<T extends { transport: ServeTransport }>(s: T): T {
  live.push(s.transport);
  return s;
}
afterEach(() => {
  live.forEach((t) => t.dispose());
  live = [];
});

function headerOf(init: RequestInit, name: string): string | undefined {
  return (init.headers as Record<string, string>)[name];
}

describe("serve transport: page token", () => {
  it.each([
    // hash, stored, token used, address after start-up (null: left alone), stored after
    [`#token=${T}`, undefined, T, "/?lang=zh", T],
    [`#view=log&token=${T}`, undefined, T, "/?lang=zh#view=log", T],
    [`#token=${T}`, "ffffffffffffffffffffffffffffffff", T, "/?lang=zh", T],
    ["", T, T, null, T], // reload of the tab
    ["#token=short", T, T, "/?lang=zh", T],
    ["", "not-a-token", null, null, "not-a-token"],
    ["", undefined, null, null, undefined],
  ])("hash %j, stored %j", async (hash, stored, token, address, storedAfter) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { transport, sent, replaced, storage } = track(setup({ hash, stored }));
    expect(replaced).toEqual(address === null ? [] : [address]);
    expect(storage.get(TOKEN_STORAGE_KEY)).toBe(storedAfter);
    const result = transport.call("App", "Ping", []);
    if (token === null) {
      await expect(result).rejects.toThrow(MESSAGES.noToken);
      expect(sent("/bridge/call")).toHaveLength(0);
      expect(sent("/bridge/events")).toHaveLength(0);
    } else {
      await result;
      expect(headerOf(sent("/bridge/call")[0].init, "X-Velmora-Token")).toBe(token);
      expect(headerOf(sent("/bridge/events")[0].init, "X-Velmora-Token")).toBe(token);
    }
  });
});

describe("serve transport: calls", () => {
  it("posts JSON with the token header to /bridge/call", async () => {
    const { transport, sent } = track(setup({ hash: `#token=${T}` }));
    await transport.call("LegacyApp", "SaveEntry", [{ name: "节点 1" }, 3]);
    const [{ init }] = sent("/bridge/call");
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "Content-Type": "application/json", "X-Velmora-Token": T });
    expect(JSON.parse(init.body as string)).toEqual({
      object: "LegacyApp",
      method: "SaveEntry",
      args: [{ name: "节点 1" }, 3],
    });
  });

  it.each<[string, Route, { result?: unknown; error?: string }]>([
    ["ok result", json(200, { ok: true, result: { mode: "rule_v4" } }), { result: { mode: "rule_v4" } }],
    ["ok null", json(200, { ok: true, result: null }), { result: null }],
    ["back-end error text verbatim", json(200, { ok: false, error: "连接失败：节点无响应" }), { error: "连接失败：节点无响应" }],
    ["403", json(403, { ok: false, error: "forbidden" }), { error: MESSAGES.badToken }],
    ["non-2xx with error body", json(500, { ok: false, error: "内部错误" }), { error: "内部错误" }],
    ["non-2xx without body", async () => new Response("", { status: 502 }), { error: MESSAGES.httpStatus(502) }],
    ["non-2xx claiming ok", json(500, { ok: true, result: 1 }), { error: MESSAGES.httpStatus(500) }],
    ["unreadable body", async () => new Response("<html>", { status: 200 }), { error: MESSAGES.badReply }],
    ["network failure", async () => Promise.reject(new TypeError("Failed to fetch")), { error: MESSAGES.disconnected }],
  ])("%s", async (_name, route, expected) => {
    const { transport, timers } = track(setup({ hash: `#token=${T}`, routes: { "/bridge/call": route } }));
    const promise = transport.call("App", "X", []);
    if (expected.error !== undefined) await expect(promise).rejects.toThrow(new Error(expected.error));
    else await expect(promise).resolves.toEqual(expected.result);
    expect(timers.delays()).not.toContain(CALL_LIMIT);
  });

  it("aborts a call that outlives the time limit", async () => {
    const { transport, sent, timers } = track(setup({ hash: `#token=${T}`, routes: { "/bridge/call": hang } }));
    const promise = transport.call("App", "Connect", []);
    await settle(1);
    expect(timers.fire(CALL_LIMIT)).toBe(1);
    await expect(promise).rejects.toThrow(MESSAGES.timeout);
    expect(sent("/bridge/call")[0].init.signal?.aborted).toBe(true);
  });
});

function controlledStream() {
  let controller!: ReadableStreamDefaultController<Uint8Array>;
  const stream = new ReadableStream<Uint8Array>({ start: (c) => void (controller = c) });
  const encoder = new TextEncoder();
  return {
    response: new Response(stream, { status: 200, headers: { "Content-Type": "text/event-stream" } }),
    send: (chunk: string | Uint8Array) => controller.enqueue(typeof chunk === "string" ? encoder.encode(chunk) : chunk),
    end: () => controller.close(),
  };
}

describe("serve transport: events", () => {
  it("reads server-sent events from the stream and dispatches them by name", async () => {
    const stream = controlledStream();
    const { transport, sent } = track(
      setup({ hash: `#token=${T}`, routes: { "/bridge/events": async () => stream.response } }),
    );
    const status: unknown[] = [];
    const logs: unknown[] = [];
    transport.on("status", (d) => status.push(d));
    const off = transport.on("log", (d) => logs.push(d));
    await settle();

    expect(sent("/bridge/events")[0].init.method ?? "GET").toBe("GET");
    stream.send(': hello\n\ndata: {"name":"status","data":{"up":true}}\n\ndata: {"name":"lo');
    await settle();
    expect(status).toEqual([{ up: true }]);
    // A multi-byte character cut between two reads must survive.
    const bytes = new TextEncoder().encode('g","data":"已连接"}\r\n\r\n');
    const cut = bytes.indexOf(0xe5) + 1;
    stream.send(bytes.slice(0, cut));
    stream.send(bytes.slice(cut));
    await settle();
    expect(logs).toEqual(["已连接"]);
    off();
    stream.send('data: {"name":"log","data":"x"}\n\ndata: not json\n\n');
    await settle();
    expect(logs).toEqual(["已连接"]);
  });

  it("reconnects with a growing delay, starting over after a good connection", async () => {
    const outcomes: Array<() => Promise<Response>> = [];
    const failing = async () => Promise.reject(new TypeError("refused"));
    const { timers, sent } = track(
      setup({ hash: `#token=${T}`, routes: { "/bridge/events": () => (outcomes.shift() ?? failing)() } }),
    );
    const retries: number[] = [];
    const next = async () => {
      await settle();
      const delays = timers.delays().filter((ms) => ms !== CALL_LIMIT);
      expect(delays).toHaveLength(1);
      retries.push(delays[0]);
      timers.fire(delays[0]);
    };
    for (let i = 0; i < 5; i++) await next();
    // Next attempt succeeds, then the server closes the stream.
    const stream = controlledStream();
    outcomes.push(async () => stream.response);
    await next();
    await settle();
    stream.end();
    await next();
    outcomes.push(json(503, {}));
    await next();

    expect(retries).toEqual([RETRY_MIN_MS, 2000, 4000, RETRY_MAX_MS, RETRY_MAX_MS, RETRY_MAX_MS, RETRY_MIN_MS, 2000]);
    expect(sent("/bridge/events")).toHaveLength(9);
    await settle();
    expect(timers.delays().filter((ms) => ms !== CALL_LIMIT)).toEqual([4000]); // the 503 counts as a failure
  });

  it("stops asking when the server refuses the token", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { timers, sent } = track(setup({ hash: `#token=${T}`, routes: { "/bridge/events": json(403, {}) } }));
    await settle();
    expect(timers.pending.size).toBe(0);
    expect(sent("/bridge/events")).toHaveLength(1);
  });
});

describe("serve transport: visibility", () => {
  const reports = (s: ReturnType<typeof setup>) =>
    s.sent("/bridge/visibility").map((r) => {
      expect(r.init.method).toBe("POST");
      expect(headerOf(r.init, "X-Velmora-Token")).toBe(T);
      return JSON.parse(r.init.body as string);
    });

  it("reports on start and on every change, one at a time, latest state last", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const s = track(
      setup({
        hash: `#token=${T}`,
        routes: {
          "/bridge/visibility": async () => {
            await gate;
            return new Response(null, { status: 204 });
          },
        },
      }),
    );
    s.setVisibility("hidden");
    s.setVisibility("visible");
    s.setVisibility("hidden");
    expect(reports(s)).toEqual([{ visible: true }]);
    release();
    await settle();
    expect(reports(s)).toEqual([{ visible: true }, { visible: false }]);
  });

  it("ignores failures and keeps reporting", async () => {
    const s = track(
      setup({ hash: `#token=${T}`, routes: { "/bridge/visibility": async () => Promise.reject(new TypeError("down")) } }),
    );
    await settle();
    s.setVisibility("hidden");
    await settle();
    expect(reports(s)).toEqual([{ visible: true }, { visible: false }]);
  });

  it("stops after dispose", async () => {
    const s = setup({ hash: `#token=${T}` });
    await settle();
    s.transport.dispose();
    expect(s.listeners.size).toBe(0);
    expect(s.sent("/bridge/events")[0].init.signal?.aborted).toBe(true);
  });
});
