import { CALL_TIMEOUT_MS, EventHub, MESSAGES, settleReply } from "./protocol";
import type { BridgeObject, EventHandler, Transport } from "./protocol";

// Inside the desktop window the page talks to the back end through the
// WebKitGTK script-message handler "velmora". Replies and events come back as
// scripts the back end evaluates, calling the two globals installed here.

export interface MessageHandler {
  postMessage(message: unknown): void;
}

export interface WindowHost {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __velmoraResolve?: (id: unknown, reply: unknown) => void;
  __velmoraEvent?: (name: unknown, data: unknown) => void;
  __velmoraReply?: (reply: unknown) => void;
  setTimeout(handler: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export function windowHandler(host: Pick<WindowHost, "webkit">): MessageHandler | null {
  const handler = host.webkit?.messageHandlers?.velmora;
  return handler && typeof handler.postMessage === "function" ? handler : null;
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: Error): void;
  timer: unknown;
}

export function createWindowTransport(host: WindowHost, timeoutMs = CALL_TIMEOUT_MS): Transport {
  const found = windowHandler(host);
  if (!found) throw new Error("velmora: no WebKit message handler");
  const handler: MessageHandler = found;

  const hub = new EventHub();
  const pending = new Map<number, Pending>();
  let lastId = 0;

  host.__velmoraResolve = (rawId, rawReply) => {
    const id = typeof rawId === "number" ? rawId : Number(rawId);
    const entry = pending.get(id);
    if (!entry) return; // late (timed out) or foreign: nothing waits for it
    pending.delete(id);
    host.clearTimeout(entry.timer);
    let reply = rawReply;
    // The back end may hand the reply over as JSON text rather than a literal.
    if (typeof reply === "string") {
      try {
        reply = JSON.parse(reply);
      } catch {
        reply = undefined;
      }
    }
    const outcome = settleReply(reply);
    if (outcome.ok) entry.resolve(outcome.result);
    else entry.reject(outcome.error);
  };

  // The window's back end answers with one object that carries the call's id beside the
  // usual reply fields: {"id":N,"ok":...}.
  host.__velmoraReply = (reply) => {
    if (reply === null || typeof reply !== "object") return;
    const id = (reply as { id?: unknown }).id;
    const resolve = host.__velmoraResolve;
    if (resolve) resolve(id, reply);
  };

  host.__velmoraEvent = (name, data) => {
    if (typeof name !== "string" || name === "") return;
    hub.emit(name, data ?? null);
  };

  function call(object: BridgeObject, method: string, args: unknown[]): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const id = ++lastId;
      let message: string;
      try {
        message = JSON.stringify({ id, object, method, args });
      } catch (err) {
        reject(err instanceof Error ? err : new Error(String(err)));
        return;
      }
      const timer = host.setTimeout(() => {
        if (pending.delete(id)) reject(new Error(MESSAGES.timeout));
      }, timeoutMs);
      pending.set(id, { resolve, reject, timer });
      try {
        handler.postMessage(message);
      } catch {
        pending.delete(id);
        host.clearTimeout(timer);
        reject(new Error(MESSAGES.disconnected));
      }
    });
  }

  return {
    kind: "window",
    call,
    on: (name: string, h: EventHandler) => hub.on(name, h),
  };
}
