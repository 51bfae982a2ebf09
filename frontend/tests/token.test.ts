import { describe, expect, it } from "vitest";
import { splitHashToken } from "../src/lib/token";

const T = "0123456789abcdef0123456789ABCDEF";

describe("splitHashToken", () => {
  it.each([
    // hash, token, rest
    ["", null, ""],
    ["#", null, ""],
    [`#token=${T}`, T, ""],
    [`token=${T}`, T, ""],
    [`#view=home&token=${T}&x=1`, T, "view=home&x=1"],
    [`#token=${T}&token=${"f".repeat(32)}`, T, ""],
    ["#view=home", null, "view=home"],
    ["#mytoken=" + T, null, "mytoken=" + T],
    [`#TOKEN=${T}`, null, `TOKEN=${T}`],
    ["#token=" + T.slice(1), null, ""], // 31 chars
    ["#token=" + T + "0", null, ""], // 33 chars
    ["#token=" + "g".repeat(32), null, ""], // not hex
    ["#token=" + "%41".repeat(10) + "00", null, ""], // encoded, not hex
    ["#token=", null, ""],
    ["#token", null, ""],
    [`#token=bad&token=${T}`, T, ""],
  ])("%j → token %j, rest %j", (hash, token, rest) => {
    expect(splitHashToken(hash)).toEqual({ token, rest });
  });
});
