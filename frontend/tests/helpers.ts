// Timers the tests fire by hand, so time-based behaviour (retries, call time
// limits) is checked exactly and without waiting.
export class ManualTimers {
  private next = 1;
  readonly pending = new Map<number, { fn: () => void; ms: number }>();

  setTimeout = (fn: () => void, ms: number): unknown => {
    const id = this.next++;
    this.pending.set(id, { fn, ms });
    return id;
  };

  clearTimeout = (handle: unknown): void => {
    this.pending.delete(handle as number);
  };

  delays(): number[] {
    return [...this.pending.values()].map((t) => t.ms);
  }

  /** Runs every pending timer with the given delay; returns how many ran. */
  fire(ms: number): number {
    let ran = 0;
    for (const [id, t] of [...this.pending]) {
      if (t.ms !== ms) continue;
      this.pending.delete(id);
      t.fn();
      ran++;
    }
    return ran;
  }
}

/** Lets pending promise chains and stream reads run to completion. */
export async function settle(rounds = 3): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}
