// The page's only way to talk to the back end. Screens import call/on from
// here and never care which transport carries them.

import type { BridgeObject, EventHandler, Transport, TransportKind } from "./lib/protocol";
import { createServeTransport } from "./lib/serveTransport";
import type { ServeHost } from "./lib/serveTransport";
import { createWindowTransport, windowHandler } from "./lib/windowTransport";

export type { BridgeObject, EventHandler, TransportKind } from "./lib/protocol";

function pickTransport(): Transport {
  // The desktop window registers the message handler before any page script
  // runs, so its presence at load time is a reliable signal.
  if (windowHandler(window)) return createWindowTransport(window);
  return createServeTransport({
    fetch: (url, init) => window.fetch(url, init),
    location: window.location,
    history: window.history,
    document: window.document,
    get sessionStorage() {
      return window.sessionStorage;
    },
    setTimeout: (handler, ms) => window.setTimeout(handler, ms),
    clearTimeout: (handle) => window.clearTimeout(handle as number),
  } satisfies ServeHost);
}

const transport = pickTransport();

/**
 * Invokes a back-end method. Rejects with an Error whose message is the back
 * end's own (user-facing) text, or a transport failure text in the same voice.
 */
export function call<T>(object: BridgeObject, method: string, ...args: unknown[]): Promise<T> {
  return transport.call(object, method, args) as Promise<T>;
}

/** Subscribes to a named back-end event; the returned function unsubscribes. */
export function on(name: string, handler: EventHandler): () => void {
  return transport.on(name, handler);
}

export function transportKind(): TransportKind {
  return transport.kind;
}
