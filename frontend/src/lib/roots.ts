// Site roots: what the user types or picks, and the order sign-in tries them.

export const MANUAL = "__manual__";

export function normalizeRoot(raw: unknown): string {
  const t = typeof raw === "string" ? raw.trim() : "";
  if (!t) return "";
  const withScheme = /^https?:\/\//i.test(t) ? t : "https://" + t;
  return withScheme.replace(/\/+$/, "");
}

export function effectiveRoot(siteRoot: string, customRoot: string): string {
  return normalizeRoot(siteRoot === MANUAL ? customRoot : siteRoot);
}

/** The effective root first, then every option; each root once, at its first place. */
export function signInCandidates(effective: string, options: readonly string[]): string[] {
  const out: string[] = [];
  for (const r of [effective, ...options].map(normalizeRoot)) {
    if (r && !out.includes(r)) out.push(r);
  }
  return out;
}

/** Stored root options count only as a non-empty JSON array; anything else keeps the defaults. */
export function parseRootOptions(stored: string | null): string[] | null {
  if (!stored) return null;
  let v: unknown;
  try {
    v = JSON.parse(stored);
  } catch {
    return null;
  }
  if (!Array.isArray(v) || v.length === 0) return null;
  const roots = v.map(normalizeRoot).filter((r) => r !== "");
  return roots.length ? roots : null;
}

export function hostOf(root: string): string {
  try {
    return new URL(normalizeRoot(root)).host;
  } catch {
    return root;
  }
}
