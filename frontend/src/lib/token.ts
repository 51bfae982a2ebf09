// The back end prints the page address with a one-time token in the fragment
// (#token=<32 hex>). The fragment never reaches the server in a request line
// or a Referer, which is why the token travels there and not in the query.

const TOKEN_PATTERN = /^[0-9a-fA-F]{32}$/;

export interface HashToken {
  /** The token, or null when the hash holds no well-formed one. */
  token: string | null;
  /** The hash with every token parameter removed, without the leading "#". */
  rest: string;
}

export function splitHashToken(hash: string): HashToken {
  const body = hash.startsWith("#") ? hash.slice(1) : hash;
  let token: string | null = null;
  const kept: string[] = [];
  for (const part of body.split("&")) {
    if (part === "") continue;
    const eq = part.indexOf("=");
    const key = eq < 0 ? part : part.slice(0, eq);
    if (key !== "token") {
      kept.push(part);
      continue;
    }
    // A malformed token is dropped from the address bar all the same: it is
    // useless to keep and may still be a secret someone mistyped.
    const value = eq < 0 ? "" : part.slice(eq + 1);
    if (token === null && TOKEN_PATTERN.test(value)) token = value;
  }
  return { token, rest: kept.join("&") };
}

export function isWellFormedToken(value: unknown): value is string {
  return typeof value === "string" && TOKEN_PATTERN.test(value);
}
