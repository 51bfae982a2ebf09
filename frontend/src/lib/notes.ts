// Messages shown to the user. Each carries its kind (so a success never looks
// like an alarm) and a stamp from one page-wide counter, so that where two
// sources share one place on screen the one written last is the one shown.

export type NoteKind = "info" | "success" | "error";

export interface Note {
  text: string;
  kind: NoteKind;
  /** Larger is newer; 0 for a note that was never written. */
  seq: number;
}

let counter = 0;

/** The next stamp; every write of a message takes one. */
export function stamp(): number {
  return ++counter;
}

/** The newest non-empty note, or null when all are empty. */
export function newest(...notes: (Note | null | undefined)[]): Note | null {
  let best: Note | null = null;
  for (const n of notes) {
    if (!n || !n.text) continue;
    if (!best || n.seq > best.seq) best = n;
  }
  return best;
}
