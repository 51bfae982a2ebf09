import { describe, expect, it } from "vitest";
import { planAttempts, repairCandidates, runRepair } from "../src/lib/repair";
import type { Protocol, RepairDeps } from "../src/lib/repair";
import type { ServiceState } from "../src/lib/account";

const state = (ids: string[], extra: object[] = []): ServiceState => ({
  nodes: [
    ...ids.map((id) => ({ id, name: id.toUpperCase(), status: "ready", authorized: true, fee_type: "included" })),
    ...(extra as never[]),
  ],
  entitlement: { state: "active" },
});

/** A back end whose probe succeeds only for the listed (node, protocol, sni) tuples. */
function fake(opts: {
  state: ServiceState;
  snis?: Record<string, string[] | "fail">;
  good?: (node: string, protocol: Protocol, sni: string) => boolean;
  initialNode?: string;
  initialProtocol?: Protocol;
  connectSeconds?: number;
  cancelAfterConnects?: number;
  /** SNIs the service refuses to set. */
  refused?: string[];
}) {
  const progress: string[] = [];
  const log: string[] = [];
  const traces: [string, Record<string, unknown> | undefined][] = [];
  const sni: Record<string, string> = {};
  for (const [id, list] of Object.entries(opts.snis ?? {})) if (list !== "fail") sni[id] = list[0]!;
  let clock = 0;
  let cancelled = false;
  let connects = 0;
  let sel = { node: opts.initialNode ?? "a", protocol: opts.initialProtocol ?? ("reality" as Protocol) };
  const deps: RepairDeps = {
    initialNode: sel.node,
    initialProtocol: sel.protocol,
    now: () => clock,
    cancelled: () => cancelled,
    usable: () => true,
    progress: (text) => progress.push(text),
    trace: (a, f) => traces.push([a, f]),
    loadState: async () => opts.state,
    sniOptions: async (id) => {
      const list = opts.snis?.[id];
      if (list === "fail" || !list) throw new Error("HTTP 500: no");
      return { options: list.map((s) => ({ sni: s })), current: sni[id] };
    },
    sniSelect: async (id, s) => {
      if (opts.refused?.includes(s)) throw new Error("HTTP 400: 该伪装域名不可用");
      sni[id] = s;
      log.push(`sni ${id} ${s}`);
    },
    select: (node, protocol) => (sel = { node, protocol }),
    connect: async () => {
      connects++;
      clock += opts.connectSeconds ?? 0;
      log.push(`connect ${sel.node} ${sel.protocol}${sel.protocol === "reality" ? " " + (sni[sel.node] ?? "-") : ""}`);
      if (opts.cancelAfterConnects === connects) cancelled = true;
    },
    probe: async () => ({ ok: opts.good?.(sel.node, sel.protocol, sni[sel.node] ?? "") ?? false }),
    disconnect: async () => log.push("disconnect"),
  };
  return { deps, log, traces, progress, sni: () => sni, sel: () => sel };
}

describe("repair plan", () => {
  it.each([
    [{ current: "a", snis: ["a", "b", "c", "d", "e"] }, false, ["reality a", "reality b", "reality c", "reality d", "hysteria2"]],
    [{ current: "c", snis: ["a", "b", "c"] }, false, ["reality c", "reality a", "reality b", "hysteria2"]],
    [{ current: "a", snis: ["a", "b"] }, true, ["hysteria2", "reality a", "reality b"]],
    [null, false, ["reality", "hysteria2"]],
    [null, true, ["hysteria2", "reality"]],
  ])("%j hysteria first %s → %j", (options, hyFirst, out) => {
    expect(planAttempts(options, hyFirst).map((a) => [a.protocol, a.sni].filter(Boolean).join(" "))).toEqual(out);
  });

  it("takes free, ready, not unauthorised lines, the initial one first", () => {
    const s = state(["a", "b", "c"], [
      { id: "paid", status: "ready", authorized: true, fee_type: "metered" },
      { id: "off", status: "offline", authorized: true },
      { id: "unauth", status: "ready", authorized: false },
      { id: "unknown", status: "ready" },
    ]);
    expect(repairCandidates(s, "b").map((n) => n.id)).toEqual(["b", "a", "c", "unknown"]);
  });
});

describe("repair run", () => {
  it("tries a, b, c, d, then Hysteria2 on one line, then restores everything", async () => {
    const f = fake({ state: state(["a"]), snis: { a: ["a1", "b1", "c1", "d1", "e1"] } });
    const r = await runRepair(f.deps);
    expect(r).toEqual({ outcome: "failed", count: 5 });
    expect(f.log.filter((l) => l.startsWith("connect"))).toEqual([
      "connect a reality a1",
      "connect a reality b1",
      "connect a reality c1",
      "connect a reality d1",
      "connect a hysteria2",
    ]);
    expect(f.log.at(-2)).toBe("disconnect");
    expect(f.sni().a).toBe("a1");
    expect(f.sel()).toEqual({ node: "a", protocol: "reality" });
    expect(f.traces.at(-1)).toEqual(["repair.finish", { result: "failed", count: 5 }]);
  });

  it("keeps what worked on success, on the second SNI", async () => {
    const f = fake({ state: state(["a"]), snis: { a: ["s1", "s2", "s3"] }, good: (_n, p, s) => p === "reality" && s === "s2" });
    expect(await runRepair(f.deps)).toEqual({ outcome: "success", count: 2 });
    expect(f.sni().a).toBe("s2");
    // The user learns what the repair changed.
    expect(f.progress.at(-1)).toBe("修复成功，已通过 Google 实际访问验证（伪装域名已改为 s2）");
    expect(f.log).not.toContain("disconnect");
    expect(f.traces.map((t) => t[0])).toContain("repair.success");
    expect(f.traces.map((t) => t[0])).not.toContain("repair.finish");
  });

  it("puts Hysteria2 first only on the initial line", async () => {
    const f = fake({ state: state(["a", "b"]), snis: { a: ["x"], b: ["y"] }, initialProtocol: "hysteria2" });
    await runRepair(f.deps);
    expect(f.log.filter((l) => l.startsWith("connect"))).toEqual([
      "connect a hysteria2",
      "connect a reality x",
      "connect b reality y",
      "connect b hysteria2",
    ]);
    expect(f.sel()).toEqual({ node: "a", protocol: "hysteria2" });
  });

  it("gives a line whose SNIs cannot be read one plain Reality and one Hysteria2 try", async () => {
    const f = fake({ state: state(["a"]), snis: { a: "fail" } });
    expect(await runRepair(f.deps)).toEqual({ outcome: "failed", count: 2 });
    expect(f.log).toEqual(["connect a reality -", "connect a hysteria2", "disconnect"]);
    expect(f.traces.map((t) => t[0])).toContain("repair.sni_options.failed");
  });

  it("numbers the tries the user sees without gaps where an SNI could not be set", async () => {
    const f = fake({ state: state(["a", "b"]), snis: { a: ["a1", "x", "a3"], b: ["b1"] }, refused: ["x"] });
    await runRepair(f.deps);
    const numbers = f.progress.flatMap((t) => (/第(\d+)次修复/.exec(t) ? [Number(/第(\d+)次修复/.exec(t)![1])] : []));
    const distinct = numbers.filter((n, i) => numbers.indexOf(n) === i);
    expect(distinct).toEqual([1, 2, 3, 4, 5]);
    expect(f.sel()).toEqual({ node: "a", protocol: "reality" });
  });

  it("stops after 12 attempts", async () => {
    const ids = ["a", "b", "c", "d"];
    const f = fake({ state: state(ids), snis: Object.fromEntries(ids.map((id) => [id, ["1", "2", "3", "4", "5"]])) });
    expect((await runRepair(f.deps)).count).toBe(12);
    expect(f.log.filter((l) => l.startsWith("connect"))).toHaveLength(12);
  });

  it("stops after 180 seconds", async () => {
    // Each reconnect takes 40 s: the fifth ends at 200 s, so no sixth starts.
    const f = fake({ state: state(["a", "b"]), snis: { a: ["1", "2", "3", "4"], b: ["1"] }, connectSeconds: 40 });
    expect((await runRepair(f.deps)).count).toBe(5);
  });

  it("fails at once without candidates", async () => {
    const f = fake({ state: state([], [{ id: "p", status: "ready", authorized: true, fee_type: "metered" }]) });
    const r = await runRepair(f.deps);
    expect(r).toEqual({ outcome: "failed", count: 0, error: "暂无已授权的可用线路，请稍后重试。" });
  });

  it("after a cancel during a reconnect, lets the step end and restores SNIs, node and protocol", async () => {
    const f = fake({ state: state(["a", "b"]), snis: { a: ["a1", "a2"], b: ["b1", "b2"] }, cancelAfterConnects: 3 });
    const r = await runRepair(f.deps);
    expect(r.outcome).toBe("cancelled");
    expect(f.log.filter((l) => l.startsWith("connect"))).toHaveLength(3);
    expect(f.sni()).toEqual({ a: "a1", b: "b1" });
    expect(f.sel()).toEqual({ node: "a", protocol: "reality" });
    expect(f.traces.at(-1)).toEqual(["repair.finish", { result: "cancelled", count: 3 }]);
  });
});
