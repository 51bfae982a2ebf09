// Drawing the user back to the page when the back end cannot do it itself: in a browser tab
// (serve mode) there is no taskbar button to flash and no window to raise, so the back end
// sends its attention requests as events. A desktop notification is shown by the browser
// when the user allowed it; otherwise the tab's title blinks until the tab is looked at.
// The page also tells the back end whether it is seen, which decides when a toast is due.

import { errorText } from "./format";
import type { EventHandler } from "./protocol";
import type { CallFn } from "./session";

export const FLASH_PREFIX = "【新通知】";
export const FLASH_MS = 1000;

interface NotificationCtor {
  readonly permission: string;
  new (title: string, options?: { body?: string; tag?: string }): unknown;
}

export interface AttentionHost {
  document: {
    title: string;
    readonly visibilityState: string;
    addEventListener(type: "visibilitychange", fn: () => void): void;
    removeEventListener(type: "visibilitychange", fn: () => void): void;
  };
  /** The browser's Notification class, when it has one. */
  Notification?: NotificationCtor;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface AttentionDeps {
  call: CallFn;
  on: (name: string, handler: EventHandler) => () => void;
  host: AttentionHost;
}

export function createAttention(deps: AttentionDeps) {
  const { host } = deps;
  const doc = host.document;
  let timer: unknown = null;
  let plainTitle = "";
  let marked = false;
  const offs: (() => void)[] = [];

  function visible(): boolean {
    return doc.visibilityState === "visible";
  }

  function stopFlash(): void {
    if (timer === null) return;
    host.clearInterval(timer);
    timer = null;
    if (marked) doc.title = plainTitle;
    marked = false;
  }

  /** Blinks the title while the tab is out of sight; a tab in view needs no reminder. */
  function flash(): void {
    if (timer !== null || visible()) return;
    plainTitle = doc.title;
    const toggle = () => {
      marked = !marked;
      doc.title = marked ? FLASH_PREFIX + plainTitle : plainTitle;
    };
    toggle();
    timer = host.setInterval(toggle, FLASH_MS);
  }

  function notify(data: unknown): void {
    const d = (data && typeof data === "object" ? data : {}) as { title?: unknown; body?: unknown };
    const N = host.Notification;
    if (N && N.permission === "granted") {
      try {
        new N(typeof d.title === "string" ? d.title : "", { body: typeof d.body === "string" ? d.body : "", tag: "velmora-notice" });
        return;
      } catch (err) {
        // Some browsers allow notifications only from a service worker: blink instead.
        console.warn("velmora: desktop notification failed:", errorText(err));
      }
    }
    flash();
  }

  function report(): void {
    deps.call("App", "SetPageVisible", visible()).catch(() => {});
  }

  const onVisibility = () => {
    if (visible()) stopFlash();
    report();
  };

  function start(): void {
    offs.push(deps.on("attention:flash", () => flash()));
    offs.push(deps.on("attention:stop", () => stopFlash()));
    offs.push(deps.on("attention:notify", (data) => notify(data)));
    doc.addEventListener("visibilitychange", onVisibility);
    offs.push(() => doc.removeEventListener("visibilitychange", onVisibility));
    report();
  }

  function stop(): void {
    stopFlash();
    for (const off of offs.splice(0)) off();
  }

  return { start, stop, flashing: () => timer !== null };
}
