import { describe, expect, it } from "vitest";
import { balanceText, cleanRate, durationText, moneyText, rateText, stripHttpPrefix, yuanText } from "../src/lib/format";
import { effectiveRoot, MANUAL, normalizeRoot, parseRootOptions, signInCandidates } from "../src/lib/roots";

describe("durations", () => {
  it.each([
    [90_000, "1天1时"],
    [3_660, "1时01分"],
    [59, "不足1分"],
    [60, "1分"],
    [3_599.9, "59分"],
    [86_400 * 3 + 3_599, "3天0时"],
    [-5, "不足1分"],
    [Number.NaN, "不足1分"],
  ])("%s s → %s", (s, text) => expect(durationText(s)).toBe(text));
});

describe("money", () => {
  it.each([
    [1_000_000, "$1.00"],
    [2_462_800, "$2.4628"],
    [1_234_567_890, "$1,234.5679"],
    [30_000, "$0.03"],
    [0, "$0.00"],
    [undefined, "—"],
    ["12", "—"],
    [Number.NaN, "—"],
  ])("%s → %s", (m, text) => expect(moneyText(m)).toBe(text));

  it.each([
    [1_000_000, { cny_per_usd: 7.2 }, "约 ¥7.20"],
    [30_000, { cny_per_usd: 7.1234 }, "约 ¥0.21"],
    [1_000_000, null, "人民币参考价暂不可用"],
    [1_000_000, { cny_per_usd: "7.2" }, "人民币参考价暂不可用"],
    [undefined, { cny_per_usd: 7.2 }, "—"],
  ])("yuan of %s with %j → %s", (m, fx, text) => expect(yuanText(m, fx)).toBe(text));

  it.each([
    [50_000_000, "-", "$50.0000"],
    [null, "12.5", "12.5"],
    [Number.POSITIVE_INFINITY, "-", "-"],
  ])("balance %s (fallback %s) → %s", (m, fb, text) => expect(balanceText(m, fb)).toBe(text));

  it.each([
    [12.345, 12.345],
    [-1, 0],
    ["3", 0],
    [Number.POSITIVE_INFINITY, 0],
  ])("rate %s counts as %s", (v, n) => expect(cleanRate(v)).toBe(n));

  it("writes rates with one decimal", () => expect(rateText(12.34)).toBe("12.3 KB/s"));
});

describe("HTTP prefix", () => {
  it.each([
    ["HTTP 502: 线路暂时不可用", "线路暂时不可用"],
    ["HTTP 400:余额不足", "余额不足"],
    ["开通失败：HTTP 500:   服务错误 HTTP 404: x", "开通失败：服务错误 HTTP 404: x"],
    ["HTTP 50: 不是状态码", "HTTP 50: 不是状态码"],
    ["无法连接新服，请检查网络后重试", "无法连接新服，请检查网络后重试"],
  ])("%s → %s", (input, out) => expect(stripHttpPrefix(input)).toBe(out));
});

describe("roots", () => {
  it.each([
    ["  example.com/ ", "https://example.com"],
    ["http://example.com//", "http://example.com"],
    ["HTTPS://Example.com/path/", "HTTPS://Example.com/path"],
    ["", ""],
    ["   ", ""],
    [undefined, ""],
  ])("normalises %j → %j", (raw, out) => expect(normalizeRoot(raw)).toBe(out));

  it("uses the custom root only for the manual choice", () => {
    expect(effectiveRoot(MANUAL, "mine.example/")).toBe("https://mine.example");
    expect(effectiveRoot("https://a.example/", "mine.example")).toBe("https://a.example");
  });

  it("lists candidates once each, effective root first", () => {
    expect(
      signInCandidates("b.example/", ["https://a.example", "https://b.example", "", "a.example/", "http://c.example"]),
    ).toEqual(["https://b.example", "https://a.example", "http://c.example"]);
    expect(signInCandidates("", [])).toEqual([]);
  });

  it.each([
    ['["a.example", " ", "http://b.example/"]', ["https://a.example", "http://b.example"]],
    ["[]", null],
    ['{"a":1}', null],
    ["not json", null],
    [null, null],
    ['[""]', null],
  ])("stored options %j → %j", (stored, out) => expect(parseRootOptions(stored)).toEqual(out));
});
