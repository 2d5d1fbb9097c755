// Where a TOML text fails to parse, as the editor marks it.
import type { Diagnostic } from "@codemirror/lint";
import { parse as parseToml } from "smol-toml";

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
    const message = (found.message ?? String(error)).split("\n")[0];
    return [{ from, to: Math.min(text.length, from + 1), severity: "error", message }];
  }
}
