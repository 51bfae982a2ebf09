// The page's modules import one way: a cycle, type imports included, makes the order in which
// modules run depend on who imports first, and ties every module of the cycle to the others.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = resolve(__dirname, "../src");

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return files(path);
    return /\.(ts|vue)$/.test(name) ? [path] : [];
  });
}

/** The local modules a file imports or re-exports from, as files. */
function localImports(file: string, known: Set<string>): string[] {
  const text = readFileSync(file, "utf8");
  const out: string[] = [];
  for (const m of text.matchAll(/(?:^|\n)\s*(?:import|export)\b[^;]*?\bfrom\s*["'](\.[^"']+)["']/g)) {
    const base = resolve(dirname(file), m[1]!);
    const hit = [base, base + ".ts", join(base, "index.ts")].find((p) => known.has(p));
    if (hit) out.push(hit);
  }
  return out;
}

/** Every cycle's files, each cycle once, as paths under src/. */
function cycles(all: string[]): string[][] {
  const known = new Set(all);
  const edges = new Map(all.map((f) => [f, localImports(f, known)]));
  const found: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const visit = (f: string) => {
    state.set(f, "open");
    stack.push(f);
    for (const g of edges.get(f) ?? []) {
      if (state.get(g) === "open") found.push(stack.slice(stack.indexOf(g)).map((p) => relative(SRC, p)));
      else if (!state.has(g)) visit(g);
    }
    stack.pop();
    state.set(f, "done");
  };
  for (const f of all) if (!state.has(f)) visit(f);
  return found;
}

describe("module imports", () => {
  it("form no cycle anywhere in the page", () => {
    const all = files(SRC);
    expect(all.some((f) => f.endsWith(join("lib", "session.ts")))).toBe(true);
    expect(cycles(all)).toEqual([]);
  });
});
