// Incremental reader for a text/event-stream body. The serve transport cannot
// use EventSource (it can't send the token header), so it reads the stream
// itself and feeds whatever the network delivered, split anywhere.

export class SseParser {
  private buffer = "";
  private data: string[] = [];
  private hasData = false;
  // A chunk may end between the CR and LF of one CRLF; remember that so the
  // LF opening the next chunk isn't taken for an empty line (event boundary).
  private skipLeadingLf = false;

  /** Feeds decoded text and returns the data of every event it completed. */
  push(text: string): string[] {
    const events: string[] = [];
    if (text === "") return events;
    let input = text;
    if (this.skipLeadingLf && input.startsWith("\n")) input = input.slice(1);
    this.skipLeadingLf = false;
    this.buffer += input;

    let start = 0;
    for (;;) {
      const cr = this.buffer.indexOf("\r", start);
      const lf = this.buffer.indexOf("\n", start);
      if (cr < 0 && lf < 0) break;
      let end: number;
      let next: number;
      if (cr >= 0 && (lf < 0 || cr < lf)) {
        end = cr;
        if (cr + 1 < this.buffer.length) {
          next = this.buffer[cr + 1] === "\n" ? cr + 2 : cr + 1;
        } else {
          next = cr + 1;
          this.skipLeadingLf = true;
        }
      } else {
        end = lf;
        next = lf + 1;
      }
      this.line(this.buffer.slice(start, end), events);
      start = next;
    }
    this.buffer = this.buffer.slice(start);
    return events;
  }

  private line(line: string, events: string[]): void {
    if (line === "") {
      if (this.hasData) events.push(this.data.join("\n"));
      this.data = [];
      this.hasData = false;
      return;
    }
    if (line.startsWith(":")) return; // comment / keep-alive
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    if (field !== "data") return; // event, id and retry carry nothing for us
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    this.data.push(value);
    this.hasData = true;
  }
}

export interface BridgeEvent {
  name: string;
  data: unknown;
}

/** Decodes one event's data; anything not shaped like {"name": string, ...} is dropped. */
export function parseBridgeEvent(data: string): BridgeEvent | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(data);
  } catch {
    return null;
  }
  if (typeof parsed !== "object" || parsed === null) return null;
  const record = parsed as Record<string, unknown>;
  if (typeof record.name !== "string" || record.name === "") return null;
  return { name: record.name, data: record.data ?? null };
}
