import { describe, expect, it } from "vitest";
import { SseParser, parseBridgeEvent } from "../src/lib/sse";

function feed(chunks: string[]): string[] {
  const parser = new SseParser();
  return chunks.flatMap((chunk) => parser.push(chunk));
}

describe("SseParser", () => {
  it.each<[string, string[], string[]]>([
    ["one event", ['data: {"a":1}\n\n'], ['{"a":1}']],
    ["split mid-line", ["da", 'ta: {"a"', ":1}\n", "\n"], ['{"a":1}']],
    ["several events per chunk", ["data: 1\n\ndata: 2\n\ndata: 3\n\n"], ["1", "2", "3"]],
    ["comments ignored", [": keep-alive\n\n: hi\ndata: x\n\n"], ["x"]],
    ["CRLF", ["data: a\r\n\r\ndata: b\r\n\r\n"], ["a", "b"]],
    ["CRLF split between CR and LF", ["data: a\r", "\n\r", "\ndata: b\r\n\r\n"], ["a", "b"]],
    ["CR at chunk end, LF opening the next, same event", ["data: a\r", "\ndata: b\r\n\r\n"], ["a\nb"]],
    ["bare CR line ends", ["data: a\r\rdata: b\r\r"], ["a", "b"]],
    ["multi-line data joined with LF", ["data: a\ndata: b\n\n"], ["a\nb"]],
    ["no space after colon", ["data:x\n\n"], ["x"]],
    ["only the first space is dropped", ["data:  x\n\n"], [" x"]],
    ["other fields ignored", ["event: e\nid: 7\nretry: 10\ndata: x\n\n"], ["x"]],
    ["blank lines without data emit nothing", ["\n\n\nid: 1\n\n"], []],
    ["unterminated event is held back", ["data: x\n"], []],
    ["empty chunks are harmless", ["data: a\r", "", "\n\n"], ["a"]],
  ])("%s", (_name, chunks, expected) => {
    expect(feed(chunks)).toEqual(expected);
  });

  it("gives the same events wherever the stream is cut", () => {
    const stream = ': c\r\ndata: {"name":"x"}\r\n\r\ndata: 2\n\ndata: 3\r\rdata: 4\r\ndata: 5\r\n\r\n';
    const whole = feed([stream]);
    expect(whole).toEqual(['{"name":"x"}', "2", "3", "4\n5"]);
    for (let i = 0; i <= stream.length; i++) {
      for (let j = i; j <= stream.length; j++) {
        expect(feed([stream.slice(0, i), stream.slice(i, j), stream.slice(j)]), `cut at ${i},${j}`).toEqual(whole);
      }
    }
  });
});

describe("parseBridgeEvent", () => {
  it.each([
    ['{"name":"state","data":{"a":1}}', { name: "state", data: { a: 1 } }],
    ['{"name":"ping"}', { name: "ping", data: null }],
    ['{"name":"s","data":"中文"}', { name: "s", data: "中文" }],
    ['{"name":""}', null],
    ['{"data":1}', null],
    ['{"name":5}', null],
    ["[1]", null],
    ["null", null],
    ["not json", null],
  ])("%s", (text, expected) => {
    expect(parseBridgeEvent(text)).toEqual(expected);
  });
});
