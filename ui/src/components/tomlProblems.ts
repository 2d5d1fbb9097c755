// Where a TOML text fails to parse, as the editor marks it: the place the parser names, and what is wrong said
// in the language in force (the parser's own words are English only).
import type { Diagnostic } from "@codemirror/lint";
import { parse as parseToml } from "smol-toml";
import i18n from "../core/i18n";

/** What the parser's words say is wrong, as a key of `checks.toml`; the first that matches. */
const PROBLEMS: readonly (readonly [RegExp, string])[] = [
  [/redefine/, "redefined"],
  [/unfinished string/, "unclosedString"],
  [/unfinished array/, "unclosedArray"],
  [/unfinished table|end of table array declaration/, "unclosedTable"],
  [/expected comma or end of structure/, "expectedComma"],
  [/followed by an end-of-line/, "expectedLineEnd"],
  [/end of key|empty bare key|character in key|quoted key|unsafe property/, "badKey"],
  [/escape/, "badEscape"],
  [/control characters .* strings/, "controlInString"],
  [/control characters .* comments/, "controlInComment"],
  [/losslessly/, "numberTooLarge"],
  [/numeric|underscore|leading zero/, "badNumber"],
  [/date/, "badDate"],
  [/nested/, "tooDeep"],
  [/invalid value/, "expectedValue"],
];

/** The parser's words, after its heading and before its excerpt of the text, said in the language in force. */
export function tomlProblemWords(parserWords: string): string {
  const said = parserWords.split("\n")[0].replace(/^Invalid TOML document:\s*/, "");
  const found = PROBLEMS.find(([pattern]) => pattern.test(said));
  return i18n.t(`checks.toml.${found ? found[1] : "other"}`);
}

/** Where the TOML text fails to parse, if it does. */
export function tomlProblems(text: string): Diagnostic[] {
  try {
    parseToml(text);
    return [];
  } catch (error) {
    const found = error as { message?: string; line?: number; column?: number };
    let from = 0;
    if (found.line) {
      const lines = text.split("\n");
      for (let i = 0; i < found.line - 1 && i < lines.length; i++) from += lines[i].length + 1;
      from += Math.max(0, (found.column ?? 1) - 1);
    }
    from = Math.min(from, text.length);
    const message = i18n.t("checks.rawAt", { line: found.line ?? 1, column: found.column ?? 1, message: tomlProblemWords(found.message ?? String(error)) });
    return [{ from, to: Math.min(text.length, from + 1), severity: "error", message }];
  }
}
