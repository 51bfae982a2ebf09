import { describe, expect, it } from "vitest";
import { anchorPrice, clampHours, flexBilling, hoursNote, priceReady, reservedPrice, shortcutLabel, SHORTCUT_HOURS, tierPrice } from "../src/lib/price";

const anchors: [number, number][] = [
  [24, 2_000_000],
  [750, 30_000_000],
];

describe("reserved price", () => {
  it.each([
    [12, 1_000_000],
    [24, 2_000_000],
    [36, 2_462_800],
    [750, 30_000_000],
    [1, 83_300], // 83 333.3 → down
  ])("anchors, %s h → %s", (h, p) => expect(anchorPrice(anchors, h)).toBe(p));

  it("rounds halves up to 100 micro-USD", () => {
    // 1 h of 150 per 1 h → 150 exactly half way between 100 and 200.
    expect(anchorPrice([[2, 300], [750, 900_000]], 1)).toBe(200);
    expect(anchorPrice([[2, 298], [750, 900_000]], 1)).toBe(100);
  });

  it.each([
    [30, 2_700_000],
    [24, 2_400_000],
    [12, 1_200_000],
    [750, 2_400_000 + 726 * 50_000],
  ])("tiers, %s h → %s", (h, p) => expect(tierPrice([[24, 100_000], [750, 50_000]], h)).toBe(p));

  it("prefers anchors over tiers and stays null without a ready table", () => {
    const price = { flex: 30_000, anchors, tiers: [[24, 1], [750, 1]] };
    expect(reservedPrice(price, 36)).toBe(2_462_800);
    expect(reservedPrice({ flex: 30_000, tiers: [[24, 100_000], [750, 50_000]] }, 30)).toBe(2_700_000);
    expect(reservedPrice({ flex: 30_000, anchors: [[24, 1]] }, 30)).toBeNull();
  });

  it.each([
    [{ flex: 30_000, anchors }, true],
    [{ flex: 30_000, tiers: [[24, 100_000], [750, 50_000]] }, true],
    [{ flex: 30_000, anchors: [[24, 2_000_000], [700, 30_000_000]] }, false],
    [{ flex: 30_000, anchors: [[750, 30_000_000], [24, 2_000_000]] }, false],
    [{ flex: 30_000, anchors: [[24, 2_000_000], [24, 3_000_000], [750, 30_000_000]] }, false],
    [{ flex: 30_000, anchors: [[0, 1], [750, 30_000_000]] }, false],
    [{ flex: 30_000, anchors: [[24, 0], [750, 30_000_000]] }, false],
    [{ flex: 30_000, anchors: [[24, "2"], [750, 30_000_000]] }, false],
    [{ flex: 30_000, anchors: [{ hours: 750, amount: 1 }] }, false],
    [{ flex: 30_000, anchors: [] }, false],
    [{ flex: 0, anchors }, false],
    [{ anchors }, false],
    [{ flex: 30_000 }, false],
    [null, false],
  ])("table %j ready: %s", (price, ready) => expect(priceReady(price as never)).toBe(ready));
});

describe("hours", () => {
  it.each([
    [5, 12],
    [900, 750],
    ["", 12],
    [null, 12],
    ["abc", 12],
    [36.6, 37],
    ["48", 48],
  ])("%j → %s", (v, h) => expect(clampHours(v)).toBe(h));

  it("labels the shortcuts", () => {
    expect(SHORTCUT_HOURS.map(shortcutLabel)).toEqual(["12小时", "24小时", "3天", "7天", "14天", "包月"]);
  });

  it.each([
    [undefined, "elapsed"],
    ["", "elapsed"],
    ["hourly_prepaid", "hourly_prepaid"],
  ])("flex billing %j → %s", (v, out) => expect(flexBilling(v)).toBe(out));
});

describe("typed hours", () => {
  it.each([
    [24, ""],
    [12, ""],
    [750, ""],
    [5, "最少12小时，将按12小时开通"],
    [900, "最多750小时，将按包月开通"],
    [24.4, "按整小时计，将按24小时开通"],
    ["", "请输入小时数，将按12小时开通"],
  ] as const)("%s → %s", (typed, note) => expect(hoursNote(typed)).toBe(note));
});
