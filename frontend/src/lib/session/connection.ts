// The connection as the back end reports it. This owns connect and disconnect, the
// status and speed polls, and saying why a line ended that nobody asked to end. Every
// connect, disconnect and step that stops the core itself advances the connection epoch
// at its start and end, so a status answer asked for before then is dropped rather than
// allowed to undo what the user just did; the message line follows the connection only
// while it holds connection news, never over a note the user caused since.

import { entitlementUsable } from "../account";
import { cleanRate, errorText, stripHttpPrefix } from "../format";
import { DISCONNECTED_TEXT, EXPIRED_TEXT, NET_ADMIN_CONNECT_TEXT, needsNetAdmin } from "./context";
import type { ConnectionStatus, SessionContext } from "./context";

export const CONNECTED_TEXT = "已连接新服";

/** Follows what did not take effect after a reconnect; the reconnect's failure comes after it. */
export const RESTORED_TEXT = "未生效，已恢复原设置并重新连接：";

/** Why a connection that nobody asked to end has ended, with the way back. */
export type EndCause = "session_expired" | "time_used_up" | "lease_ended" | "core_exited";

/**
 * A connect the service refused for its own reason (it cannot configure this node): the
 * reason, and that another line may well work.
 */
export function connectFailureText(text: string): string {
  return /^HTTP 5\d\d: /.test(text) ? stripHttpPrefix(text) + "，请选择其他线路后重试" : text;
}

export function endedText(cause: EndCause): string {
  switch (cause) {
    case "session_expired":
      return "连接已断开：" + EXPIRED_TEXT;
    case "time_used_up":
      return "连接已断开：使用时间已结束，请点击开通重新选择使用方式。";
    case "lease_ended":
      return "连接已断开：租约已结束，请点击连接重新连接。";
    case "core_exited":
      return "连接已断开：新服核心已退出，请点击连接重新连接。";
  }
}

export function createConnection(ctx: SessionContext) {
  const { s, call, clock, shared, statusHooks, say, setConnectionError, legacy } = ctx;
  const { loadState } = ctx;
  let rateInFlight = false;

  function applyStatus(st: ConnectionStatus | null, noted: number) {
    if (noted !== shared.connEpoch) return;
    const running = st?.running === true;
    if (running !== s.connected) {
      const ended = s.connected && !running;
      s.upKbs = 0;
      s.downKbs = 0;
      s.connected = running;
      void pollRate();
      // A connect or disconnect in progress reports its own outcome.
      if (ended && !s.connectBusy && !shared.disconnecting) void explainEnd(st);
    }
    s.connectedNode = running && typeof st?.node === "string" ? st.node : "";
  }

  /**
   * The connection ended without the user asking (lease ran out, sign-in revoked, core
   * gone): find out why and say it where the connection's messages are shown.
   */
  async function explainEnd(st: ConnectionStatus | null): Promise<void> {
    const noted = shared.connEpoch;
    const t = shared.token;
    // A revoked sign-in or finished usage time shows in the state; its 401 marks the expiry.
    if (t && !s.state?.session_expired) await loadState().catch(() => {});
    if (noted !== shared.connEpoch || t !== shared.token || s.connected) return;
    // The back end zeroes the lease when it stops the core itself (lease expiry); a core that
    // exited on its own leaves the lease as it was.
    const lease = typeof st?.lease === "number" ? st.lease : 0;
    const cause: EndCause = s.state?.session_expired
      ? "session_expired"
      : !entitlementUsable(s.state)
        ? "time_used_up"
        : lease === 0
          ? "lease_ended"
          : "core_exited";
    const text = endedText(cause);
    setConnectionError(text);
    say(text, "error", "connection");
  }

  /**
   * `quiet`: the caller (a repair) tells the outcome in its own place; the message line is
   * left alone, so no attempt's failure stands there over the work still going on.
   */
  async function connect(opts: { quiet?: boolean } = {}): Promise<void> {
    setConnectionError("");
    // "已断开连接" from before must not stand beside a connect that runs now.
    if (!opts.quiet && shared.messageOwner === "connection" && s.message) say("正在连接…", "info", "connection");
    s.connectBusy = true;
    s.connectStartedAt = clock.now();
    const mine = ++shared.connEpoch;
    try {
      if (shared.stateInFlight) await shared.stateInFlight.catch(() => {});
      await call("App", "Connect", shared.token, s.protocol, s.selectedNode);
      if (shared.stateInFlight) await shared.stateInFlight.catch(() => {});
      await loadState();
      applyStatus(await call<ConnectionStatus>("App", "Status"), shared.connEpoch);
      // Connected with the box ticked: the core has the right now.
      if (s.netAdmin === "connect" && s.proxyAllApps) s.netAdmin = "";
      // A disconnect meanwhile (the user gave the connect up) has the last word.
      if (!opts.quiet && mine === shared.connEpoch && s.connected) say(CONNECTED_TEXT, "success", "connection");
    } catch (err) {
      let text = connectFailureText(errorText(err));
      if (needsNetAdmin(text)) {
        if (s.netAdmin === "") s.netAdmin = "connect";
        text = NET_ADMIN_CONNECT_TEXT;
      }
      // A connect the user gave up ends with that, not with an error of its own.
      if (mine === shared.connEpoch) setConnectionError(text);
      await loadState().catch(() => {});
      // The connect's own stop may have ended the earlier connection. A connect that a
      // disconnect cancelled leaves the line to that disconnect.
      if (!opts.quiet && !s.connected && shared.messageOwner === "connection" && mine === shared.connEpoch) say("连接失败：" + text, "error", "connection");
      throw err;
    } finally {
      s.connectBusy = false;
      shared.connEpoch++;
    }
  }

  /**
   * Connects again for a saved change. A connect that fails must not strand the user: the
   * old setting is put back (`restore`) and the line connected as before. When that fails as
   * well the change was not the cause: it is made again (`redo`) and that failure thrown, as
   * is the first one when the old setting cannot be put back.
   */
  async function reconnectFor(change: {
    restore(): Promise<void>;
    redo(): Promise<void>;
  }): Promise<{ restored: false } | { restored: true; cause: unknown }> {
    let cause: unknown;
    try {
      await connect();
      return { restored: false };
    } catch (err) {
      cause = err;
    }
    try {
      await change.restore();
    } catch {
      throw cause;
    }
    try {
      await connect();
    } catch (err) {
      await change.redo().catch(() => {});
      throw err;
    }
    return { restored: true, cause };
  }

  /**
   * A back-end step that stops the connection itself on the way (starting an installer): the
   * end of the connection it causes is its own outcome, not an unexplained drop.
   */
  async function stoppingConnection<T>(fn: () => Promise<T>): Promise<T> {
    shared.connEpoch++;
    shared.disconnecting = true;
    try {
      const answer = await fn();
      shared.connEpoch++;
      applyStatus(await call<ConnectionStatus>("App", "Status").catch(() => null), shared.connEpoch);
      return answer;
    } finally {
      shared.disconnecting = false;
      shared.connEpoch++;
    }
  }

  async function disconnectNow(opts: { quiet?: boolean } = {}): Promise<void> {
    // A connect in progress has already stopped the earlier line: this ends it for good.
    const was = !opts.quiet && (s.connected || s.connectBusy);
    shared.connEpoch++;
    shared.disconnecting = true;
    try {
      await call("App", "Disconnect");
      s.connected = false;
      if (was) say(DISCONNECTED_TEXT, "info", "connection");
    } finally {
      shared.disconnecting = false;
      shared.connEpoch++;
    }
    await loadState();
  }

  async function pollStatus(): Promise<void> {
    try {
      await legacy("GetStatus");
    } catch {
      /* a missed poll is repaired by the next one */
    }
    for (const fn of statusHooks) fn();
  }

  async function pollRate(): Promise<void> {
    if (!s.connected) {
      s.upKbs = 0;
      s.downKbs = 0;
      return;
    }
    if (rateInFlight) return;
    rateInFlight = true;
    try {
      const r = await call<{ up_kbs?: unknown; down_kbs?: unknown }>("LegacyApp", "GetRealtimeSpeed");
      s.upKbs = cleanRate(r?.up_kbs);
      s.downKbs = cleanRate(r?.down_kbs);
    } catch {
      s.upKbs = 0;
      s.downKbs = 0;
    } finally {
      rateInFlight = false;
    }
  }

  return { applyStatus, connect, reconnectFor, stoppingConnection, disconnectNow, pollStatus, pollRate };
}
