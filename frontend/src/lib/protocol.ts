// Pieces both transports share: the shape of a reply, the user-facing failure
// texts, and the table of event subscribers.

export type BridgeObject = "App" | "LegacyApp";
export type TransportKind = "window" | "serve";
export type EventHandler = (data: unknown) => void;

export interface Transport {
  readonly kind: TransportKind;
  call(object: BridgeObject, method: string, args: unknown[]): Promise<unknown>;
  on(name: string, handler: EventHandler): () => void;
}

// Calls such as connecting may legitimately take minutes; the limit exists so
// a lost reply can't leave the page waiting forever.
export const CALL_TIMEOUT_MS = 10 * 60 * 1000;

export const MESSAGES = {
  disconnected: "与后台的连接已断开",
  badToken: "页面令牌无效，请从启动时打印的地址重新打开",
  noToken: "页面缺少令牌，请从启动时打印的地址重新打开",
  timeout: "后台长时间没有响应，请稍后重试",
  badReply: "后台返回了无法识别的应答",
  unknownError: "后台发生未知错误",
  httpStatus: (status: number) => `后台请求失败（HTTP ${status}）`,
} as const;

/**
 * Turns a reply object into the call's outcome. The back end's error text is
 * meant for the user and is passed through untouched.
 */
export function settleReply(reply: unknown): { ok: true; result: unknown } | { ok: false; error: Error } {
  if (typeof reply !== "object" || reply === null || Array.isArray(reply)) {
    return { ok: false, error: new Error(MESSAGES.badReply) };
  }
  const record = reply as Record<string, unknown>;
  if (record.ok === true) return { ok: true, result: record.result ?? null };
  if (record.ok === false) {
    const text = typeof record.error === "string" && record.error !== "" ? record.error : MESSAGES.unknownError;
    return { ok: false, error: new Error(text) };
  }
  return { ok: false, error: new Error(MESSAGES.badReply) };
}

export class EventHub {
  private readonly handlers = new Map<string, Set<EventHandler>>();

  on(name: string, handler: EventHandler): () => void {
    let set = this.handlers.get(name);
    if (!set) {
      set = new Set();
      this.handlers.set(name, set);
    }
    // Wrap so the same function subscribed twice gets two independent
    // subscriptions, each removed only by its own unsubscribe.
    const entry: EventHandler = (data) => handler(data);
    set.add(entry);
    return () => {
      const current = this.handlers.get(name);
      if (!current) return;
      current.delete(entry);
      if (current.size === 0) this.handlers.delete(name);
    };
  }

  emit(name: string, data: unknown): void {
    const set = this.handlers.get(name);
    if (!set) return;
    // Copy first: a handler may unsubscribe itself or others while we loop.
    for (const handler of [...set]) {
      try {
        handler(data);
      } catch (err) {
        // One faulty screen must not stop the others from hearing the event.
        console.error(`velmora: handler for event "${name}" failed`, err);
      }
    }
  }
}
