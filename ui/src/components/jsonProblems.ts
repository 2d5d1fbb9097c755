// Where a JSON text goes wrong, found by a small reader of our own: the browsers' own messages differ, and
// WebKit's give no position at all, so a mark drawn from them would sit on the first line. What is wrong is said
// in the language in force.
import i18n from "../core/i18n";

export interface JsonProblem {
  /** Offset in the text, from 0. */
  from: number;
  line: number;
  column: number;
  message: string;
}

export function jsonProblem(text: string): JsonProblem | null {
  let at = 0;
  const fail = (problem: string): never => {
    throw Object.assign(new Error(i18n.t(`checks.json.${problem}`)), { at });
  };
  const space = () => {
    while (at < text.length && " \t\n\r".includes(text[at])) at++;
  };
  const literal = (word: string) => {
    if (text.startsWith(word, at)) at += word.length;
    else fail("expectedValue");
  };
  const string = () => {
    at++;
    while (at < text.length) {
      const c = text[at];
      if (c === '"') {
        at++;
        return;
      }
      if (c === "\\") {
        const next = text[at + 1];
        if (next === "u") {
          if (!/^[0-9a-fA-F]{4}$/.test(text.slice(at + 2, at + 6))) fail("badUnicodeEscape");
          at += 6;
        } else if (next !== undefined && '"\\/bfnrt'.includes(next)) at += 2;
        else fail("badEscape");
      } else if (c < " ") fail("controlInString");
      else at++;
    }
    fail("unclosedString");
  };
  const number = () => {
    const match = /^-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/.exec(text.slice(at));
    if (!match) fail("expectedValue");
    at += match![0].length;
  };
  const value = (): void => {
    space();
    const c = text[at];
    if (c === "{") {
      at++;
      space();
      if (text[at] === "}") {
        at++;
        return;
      }
      for (;;) {
        space();
        if (text[at] !== '"') fail("expectedKey");
        string();
        space();
        if (text[at] !== ":") fail("expectedColon");
        at++;
        value();
        space();
        if (text[at] === ",") {
          at++;
          continue;
        }
        if (text[at] === "}") {
          at++;
          return;
        }
        fail("expectedCommaOrBrace");
      }
    }
    if (c === "[") {
      at++;
      space();
      if (text[at] === "]") {
        at++;
        return;
      }
      for (;;) {
        value();
        space();
        if (text[at] === ",") {
          at++;
          continue;
        }
        if (text[at] === "]") {
          at++;
          return;
        }
        fail("expectedCommaOrBracket");
      }
    }
    if (c === '"') return string();
    if (c === "t") return literal("true");
    if (c === "f") return literal("false");
    if (c === "n") return literal("null");
    if (c === "-" || (c >= "0" && c <= "9")) return number();
    fail(at >= text.length ? "endsEarly" : "expectedValue");
  };
  try {
    value();
    space();
    if (at < text.length) fail("textAfterEnd");
    return null;
  } catch (error) {
    const from = Math.min((error as { at: number }).at, text.length);
    const before = text.slice(0, from);
    const line = before.split("\n").length;
    return { from, line, column: from - (before.lastIndexOf("\n") + 1) + 1, message: (error as Error).message };
  }
}
