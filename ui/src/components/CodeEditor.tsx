// A JSON or TOML editor that marks syntax errors as the person types.
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { json, jsonParseLinter } from "@codemirror/lang-json";
import { StreamLanguage, bracketMatching, syntaxHighlighting, defaultHighlightStyle } from "@codemirror/language";
import { toml } from "@codemirror/legacy-modes/mode/toml";
import { linter, lintGutter, type Diagnostic } from "@codemirror/lint";
import { EditorState } from "@codemirror/state";
import { EditorView, keymap, lineNumbers } from "@codemirror/view";
import { useEffect, useRef } from "react";
import { parse as parseToml } from "smol-toml";

export type CodeLanguage = "json" | "toml";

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

export function CodeEditor({ value, onChange, language, label, id }: { value: string; onChange: (text: string) => void; language: CodeLanguage; label: string; id?: string }) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const latest = useRef(onChange);
  latest.current = onChange;

  useEffect(() => {
    const lint =
      language === "json"
        ? linter(jsonParseLinter(), { delay: 250 })
        : linter((editor) => tomlProblems(editor.state.doc.toString()), { delay: 250 });
    const created = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(),
          history(),
          bracketMatching(),
          syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
          language === "json" ? json() : StreamLanguage.define(toml),
          lintGutter(),
          lint,
          keymap.of([...defaultKeymap, ...historyKeymap, indentWithTab]),
          EditorView.contentAttributes.of({ "aria-label": label, ...(id ? { id } : {}) }),
          EditorView.updateListener.of((update) => {
            if (update.docChanged) latest.current(update.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = created;
    return () => created.destroy();
    // The editor is made once per language; outside changes of the text arrive below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [language]);

  useEffect(() => {
    const current = view.current;
    if (current && current.state.doc.toString() !== value) {
      current.dispatch({ changes: { from: 0, to: current.state.doc.length, insert: value } });
    }
  }, [value]);

  return <div className="code-editor" ref={host} />;
}
