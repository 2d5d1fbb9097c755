// A JSON or TOML editor that marks syntax errors as the person types; Markdown and JavaScript are highlighted
// only.
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { json } from "@codemirror/lang-json";
import { StreamLanguage, bracketMatching, syntaxHighlighting, defaultHighlightStyle } from "@codemirror/language";
import { javascript } from "@codemirror/legacy-modes/mode/javascript";
import { toml } from "@codemirror/legacy-modes/mode/toml";
import { linter, lintGutter, type Diagnostic } from "@codemirror/lint";
import { EditorState } from "@codemirror/state";
import { EditorView, keymap, lineNumbers } from "@codemirror/view";
import { useEffect, useRef } from "react";
import i18n from "../core/i18n";
import { jsonProblem } from "./jsonProblems";
import { markdown } from "./markdownMode";
import { tomlProblems } from "./tomlProblems";

/** The JSON mistake as the editor marks it: on its own line and column, whatever engine runs the page. */
function jsonProblems(text: string): Diagnostic[] {
  if (!text.trim()) return [];
  const found = jsonProblem(text);
  if (!found) return [];
  return [{ from: found.from, to: Math.min(text.length, found.from + 1), severity: "error", message: i18n.t("checks.rawAt", { line: found.line, column: found.column, message: found.message }) }];
}


export default function CodeEditor({ value, onChange, language, label, id }: { value: string; onChange: (text: string) => void; language: "json" | "toml" | "markdown" | "javascript"; label: string; id?: string }) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const latest = useRef(onChange);
  latest.current = onChange;

  useEffect(() => {
    const lint =
      language === "json"
        ? linter((editor) => jsonProblems(editor.state.doc.toString()), { delay: 250 })
        : language === "toml"
          ? linter((editor) => tomlProblems(editor.state.doc.toString()), { delay: 250 })
          : [];
    const created = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(),
          history(),
          bracketMatching(),
          syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
          language === "json" ? json() : StreamLanguage.define(language === "toml" ? toml : language === "javascript" ? javascript : markdown),
          // Prose and a script's long lines wrap rather than scroll sideways.
          ...(language === "markdown" || language === "javascript" ? [EditorView.lineWrapping] : []),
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
