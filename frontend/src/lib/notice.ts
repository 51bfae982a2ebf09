// How a queued notification is presented: its mark by level and the count of those behind it.

export function levelIcon(level: unknown): string {
  if (level === "critical") return "🔴";
  if (level === "warning") return "🟠";
  return "🔵";
}

/** " 还有 N 条 " while more notifications wait behind the one shown, else "". */
export function waitingText(queueLength: number): string {
  return queueLength > 1 ? " 还有 " + (queueLength - 1) + " 条 " : "";
}
