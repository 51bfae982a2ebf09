import { describe, expect, it } from "vitest";
import {
  connectable,
  connectDisabled,
  connectLabel,
  fastest,
  loadBadge,
  nodeDisabled,
  nodeRate,
  nodeStatus,
  planLabel,
  reselect,
  testTag,
  trafficText,
} from "../src/lib/account";
import type { ServiceNode, ServiceState } from "../src/lib/account";

const free: ServiceNode = { id: "a", name: "A", status: "ready", authorized: true, fee_type: "included" };
const paid: ServiceNode = { id: "p", name: "P", status: "ready", authorized: true, fee_type: "metered", traffic_billing_enabled: true, traffic_rate_micro_usd_per_gib: 500_000 };
const open: ServiceState = { features: { traffic_billing: true } };
const active: ServiceState = { ...open, entitlement: { state: "active" } };
const notBusy = { connectBusy: false, panelBusy: false };

describe("node classes", () => {
  it.each([
    [free, {}, true],
    [{ ...free, fee_type: "" }, {}, true],
    [{ ...free, authorized: false }, {}, false],
    [{ ...free, authorized: undefined }, {}, false],
    [{ ...free, status: "maintenance" }, {}, false],
    [paid, open, true],
    [paid, {}, false],
    [{ ...paid, traffic_billing_enabled: false }, open, false],
  ])("%j with %j connectable: %s", (node, state, out) => expect(connectable(state, node as ServiceNode)).toBe(out));

  it.each([
    [[free, paid], "p", "p"],
    [[free, paid], "gone", "a"],
    [[{ ...free, status: "offline" }, paid], "gone", "p"],
    [[{ ...free, status: "offline" }], "gone", ""],
    [[], "", ""],
  ])("reselects in %j from %s → %s", (nodes, sel, out) => expect(reselect(nodes as ServiceNode[], sel)).toBe(out));
});

describe("connect button", () => {
  const base = { connectBusy: false, connected: false, panelBusy: false };
  it.each([
    [{ connectBusy: true }, null, "正在连接", true],
    [{ connected: true }, { session_expired: true }, "已连接", false],
    [{}, { session_expired: true, entitlement: { state: "active" } }, "请重新登录", true],
    [{}, { entitlement: { state: "active" } }, "点击连接", false],
    [{}, { entitlement: { state: "pending" } }, "点击连接", true],
    [{}, { entitlement: { state: "stopping" } }, "点击连接", true],
    [{}, { entitlement: { state: "expired" } }, "点击开通", false],
    [{}, null, "点击开通", false],
    [{ panelBusy: true }, null, "点击开通", true],
  ])("%j with %j → %s, disabled %s", (over, state, label, disabled) => {
    const input = { ...base, ...over, state: state as ServiceState | null };
    expect(connectLabel(input)).toBe(label);
    expect(connectDisabled(input)).toBe(disabled);
  });
});

describe("node dialog", () => {
  it.each([
    [{ name: "空闲", color: "#16a34a" }, "空闲", "#16a34a"],
    [{ name: "繁忙", color: "orange" }, "繁忙", "#6b7280"],
    [{ name: "繁忙", color: "#16a34" }, "繁忙", "#6b7280"],
    [null, "负载暂无数据", "#6b7280"],
  ])("load %j → %s on %s", (load, text, color) => {
    expect(loadBadge({ id: "x", bandwidth_load: load })).toEqual({ text, color });
  });

  it.each([
    [free, active, "badge"],
    [{ ...free, authorized: false }, {}, "badge"],
    [{ ...free, authorized: false }, active, "同步授权中"],
    [{ ...paid, status: "maintenance" }, {}, "计费未开放"],
    [{ ...free, status: "maintenance" }, {}, "维护中"],
    [{ ...free, status: "offline" }, {}, "节点暂时离线"],
    [{ ...free, status: "syncing" }, {}, "同步授权中"],
  ])("%j in %j shows %s", (node, state, out) => {
    const s = nodeStatus(state as ServiceState, node as ServiceNode);
    expect("badge" in s ? "badge" : s.text).toBe(out);
  });

  it.each([
    [free, active, notBusy, false],
    [{ ...free, status: "offline" }, active, notBusy, true],
    [paid, { entitlement: { state: "active" } }, notBusy, true],
    [paid, active, notBusy, false],
    [{ ...free, authorized: false }, active, notBusy, true],
    [{ ...free, authorized: false }, {}, notBusy, false],
    [free, active, { connectBusy: true, panelBusy: false }, true],
    [free, { ...active, session_expired: true }, notBusy, true],
  ])("%j in %j disabled: %s", (node, state, busy, out) =>
    expect(nodeDisabled(state as ServiceState, node as ServiceNode, busy)).toBe(out));

  it.each([
    [free, "$0.00/GB", "不收额外流量费"],
    [paid, "$0.50/GiB", "$0.50 / GiB"],
    [{ ...paid, traffic_rate_micro_usd_per_gib: 0 }, "费率待确认", "费率待确认"],
    [{ ...paid, traffic_rate_micro_usd_per_gib: undefined }, "费率待确认", "费率待确认"],
  ])("rate of %j → %s (%s)", (node, text, title) => expect(nodeRate(node as ServiceNode)).toEqual({ text, title }));

  it("tags nodes during and after a test", () => {
    const nodes = ["a", "b", "c", "d"].map((id) => ({ id }));
    const running = {
      running: true,
      candidates: ["a", "b", "c"],
      results: { a: { node_id: "a", ok: true, duration_ms: 120 } },
    };
    expect(nodes.map((n) => testTag(n, "d", running))).toEqual(["120 ms", "测速中…", "待测", "已选择"]);
    const done = {
      running: false,
      candidates: ["a", "b", "c"],
      results: { a: { node_id: "a", ok: true, duration_ms: 120 }, b: { node_id: "b", ok: false, duration_ms: 0 } },
    };
    expect(nodes.map((n) => testTag(n, "c", done))).toEqual(["120 ms", "不可达", "已选择", "未测试"]);
  });

  it.each([
    [[{ node_id: "a", ok: true, duration_ms: 300 }, { node_id: "b", ok: true, duration_ms: 120 }], "b"],
    [[{ node_id: "a", ok: true, duration_ms: 120 }, { node_id: "b", ok: true, duration_ms: 120 }], "a"],
    [[{ node_id: "a", ok: false, duration_ms: 5 }, { node_id: "b", ok: true, duration_ms: 120 }], "b"],
    [[{ node_id: "a", ok: false, duration_ms: 5 }], null],
    [[], null],
  ])("fastest of %j → %s", (results, out) => expect(fastest(results)).toBe(out));
});

describe("billing card", () => {
  const tb = { charged_micro_usd: 1_250_000, used_bytes: 3 * 1_073_741_824 };
  it.each([
    [undefined, open, "流量免费"],
    [free, open, "流量免费"],
    [paid, {}, "流量计费未开放"],
    [paid, open, "流量待同步"],
    [paid, { ...open, traffic_billing: { charged_micro_usd: 1, used_bytes: "2" } }, "流量待同步"],
    [paid, { ...open, traffic_billing: tb }, "流量 3.00GiB $1.25"],
    [paid, { ...open, traffic_billing: { ...tb, used_bytes: 12.34 * 1_073_741_824 } }, "流量 12.3GiB $1.25"],
  ])("traffic of %j in %j → %s", (node, state, text) =>
    expect(trafficText(state as ServiceState, node as ServiceNode | undefined)).toBe(text));

  it.each([
    [{ mode: "flex" }, true, "自由计时"],
    [{ mode: "reserved", hours: 750 }, true, "包月"],
    [{ mode: "reserved", hours: 24 }, true, "包时间"],
    [{ mode: "flex" }, false, "未开通"],
  ])("plan %j held %s → %s", (ent, held, text) => expect(planLabel(ent, held)).toBe(text));
});
