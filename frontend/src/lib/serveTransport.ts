import { CALL_TIMEOUT_MS, EventHub, MESSAGES, settleReply } from "./protocol";
import type { BridgeObject, EventHandler, Transport } from "./protocol";
import { SseParser, parseBridgeEvent } from "./sse";
import { isWellFormedToken, splitHashToken } from "./token";

// In serve mode the same page runs in an ordinary browser and reaches the back
// end over loopback HTTP. Every request carries the page token in a header:
// other local programs and other sites can reach the port too, and the token
// is what tells our page apart from them.

export const TOKEN_HEADER = "X-Velmora-Token";
export const TOKEN_STORAGE_KEY = "vlm_bridge_token";
export const RETRY_MIN_MS = 1000;
export const RETRY_MAX_MS = 5000;

export interface ResponseLike {
  readonly ok: boolean;
  readonly status: number;
  readonly body: ReadableStream<Uint8Array> | null;
  text(): Promise<string>;
}

export interface ServeHost {
  fetch(url: string, init: RequestInit): Promise<ResponseLike>;
  readonly location: { readonly hash: string; readonly pathname: string; readonly search: string };
  readonly history: { readonly state: unknown; replaceState(data: unknown, unused: string, url: string): void };
  readonly document: {
    readonly visibilityState: DocumentVisibilityState;
    addEventListener(type: "visibilitychange", listener: () => void): void;
    removeEventListener(type: "visibilitychange", listener: () => void): void;
  };
  readonly sessionStorage?: Pick<Storage, "getItem" | "setItem"> | null;
  setTimeout(handler: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ServeTransport extends Transport {
  /** Stops the event stream and the visibility reports. */
  dispose(): void;
}

function storageOf(host: ServeHost): Pick<Storage, "getItem" | "setItem"> | null {
  // Reading window.sessionStorage itself throws where storage is disabled.
  try {
    return host.sessionStorage ?? null;
  } catch {
    return null;
  }
}

/**
 * Takes the token out of the address (so it is neither shown nor shared by
 * copying the URL) and falls back to the copy kept for this tab, which lets a
 * reload keep working. sessionStorage dies with the tab, unlike localStorage.
 */
export function takeToken(host: ServeHost): string | null {
  const hash = host.location.hash;
  const body = hash.startsWith("#") ? hash.slice(1) : hash;
  const { token, rest } = splitHashToken(hash);
  if (rest !== body) {
    const { pathname, search } = host.location;
    try {
      host.history.replaceState(host.history.state, "", pathname + search + (rest ? `#${rest}` : ""));
    } catch {
      // Not fatal: the page still works, the address just keeps the token.
    }
  }
  const storage = storageOf(host);
  if (token) {
    try {
      storage?.setItem(TOKEN_STORAGE_KEY, token);
    } catch {
      // Quota or privacy mode: only a reload will lose the token.
    }
    return token;
  }
  try {
    const saved = storage?.getItem(TOKEN_STORAGE_KEY);
    return isWellFormedToken(saved) ? saved : null;
  } catch {
    return null;
  }
}

export function createServeTransport(host: ServeHost, timeoutMs = CALL_TIMEOUT_MS): ServeTransport {
  const hub = new EventHub();
  const token = takeToken(host);
  let stopped = false;

  async function call(object: BridgeObject, method: string, args: unknown[]): Promise<unknown> {
    if (!token) throw new Error(MESSAGES.noToken);
    const body = JSON.stringify({ object, method, args });
    const controller = new AbortController();
    let timedOut = false;
    const timer = host.setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, timeoutMs);
    try {
      let response: ResponseLike;
      let text: string;
      try {
        response = await host.fetch("/bridge/call", {
          method: "POST",
          headers: { "Content-Type": "application/json", [TOKEN_HEADER]: token },
          body,
          cache: "no-store",
          signal: controller.signal,
        });
        text = await response.text();
      } catch {
        throw new Error(timedOut ? MESSAGES.timeout : MESSAGES.disconnected);
      }
      if (response.status === 403) throw new Error(MESSAGES.badToken);
      let reply: unknown;
      try {
        reply = JSON.parse(text);
      } catch {
        reply = undefined;
      }
      if (!response.ok) {
        // Prefer the back end's own words when it sent any.
        const outcome = settleReply(reply);
        if (!outcome.ok && outcome.error.message !== MESSAGES.badReply) throw outcome.error;
        throw new Error(MESSAGES.httpStatus(response.status));
      }
      const outcome = settleReply(reply);
      if (!outcome.ok) throw outcome.error;
      return outcome.result;
    } finally {
      host.clearTimeout(timer);
    }
  }

  // --- events -------------------------------------------------------------

  let streamAbort: AbortController | null = null;
  let retryTimer: unknown = null;

  function sleep(ms: number): Promise<void> {
    return new Promise((resolve) => {
      retryTimer = host.setTimeout(() => {
        retryTimer = null;
        resolve();
      }, ms);
    });
  }

  async function pump(stream: ReadableStream<Uint8Array>): Promise<void> {
    const reader = stream.getReader();
    const decoder = new TextDecoder();
    const parser = new SseParser();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done || stopped) break;
        for (const data of parser.push(decoder.decode(value, { stream: true }))) {
          const event = parseBridgeEvent(data);
          if (event) hub.emit(event.name, event.data);
        }
      }
    } finally {
      reader.releaseLock();
    }
  }

  async function runEvents(): Promise<void> {
    let delay = RETRY_MIN_MS;
    while (!stopped) {
      streamAbort = new AbortController();
      try {
        const response = await host.fetch("/bridge/events", {
          headers: { Accept: "text/event-stream", [TOKEN_HEADER]: token! },
          cache: "no-store",
          signal: streamAbort.signal,
        });
        if (response.status === 403) {
          // The token will not become valid by asking again.
          console.warn("velmora: event stream refused the page token");
          void response.body?.cancel().catch(() => {});
          return;
        }
        if (response.ok && response.body) {
          delay = RETRY_MIN_MS;
          await pump(response.body);
        } else {
          void response.body?.cancel().catch(() => {});
        }
      } catch {
        // Network failure or our own abort; the loop decides what's next.
      }
      if (stopped) return;
      await sleep(delay);
      delay = Math.min(delay * 2, RETRY_MAX_MS);
    }
  }

  // --- visibility ---------------------------------------------------------

  // Reports go out one at a time and only the latest state is queued, so the
  // back end can never see an older state arrive after a newer one.
  let reportInFlight = false;
  let queuedVisible: boolean | null = null;

  function reportVisibility(): void {
    if (!token || stopped) return;
    queuedVisible = host.document.visibilityState === "visible";
    if (!reportInFlight) void flushVisibility();
  }

  async function flushVisibility(): Promise<void> {
    reportInFlight = true;
    while (queuedVisible !== null && !stopped) {
      const visible = queuedVisible;
      queuedVisible = null;
      try {
        const response = await host.fetch("/bridge/visibility", {
          method: "POST",
          headers: { "Content-Type": "application/json", [TOKEN_HEADER]: token! },
          body: JSON.stringify({ visible }),
          cache: "no-store",
          keepalive: true,
        });
        void response.body?.cancel().catch(() => {});
      } catch {
        // Fire and forget: a missed report only delays a background refresh.
      }
    }
    reportInFlight = false;
  }

  if (token) {
    host.document.addEventListener("visibilitychange", reportVisibility);
    reportVisibility();
    void runEvents();
  } else {
    console.warn("velmora: page opened without a token; the back end will refuse every request");
  }

  return {
    kind: "serve",
    call,
    on: (name: string, handler: EventHandler) => hub.on(name, handler),
    dispose() {
      stopped = true;
      host.document.removeEventListener("visibilitychange", reportVisibility);
      streamAbort?.abort();
      if (retryTimer !== null) host.clearTimeout(retryTimer);
    },
  };
}
