// A JSON or TOML editor that marks syntax errors as the person types; Markdown and JavaScript are highlighted
// only. Tab moves on to the next control, as everywhere in the window, unless the person ticks "Tab indents"
// beside the editor (a choice kept for every editor); then Escape, then Tab, still leaves it.
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { json } from "@codemirror/lang-json";
import { StreamLanguage, bracketMatching, syntaxHighlighting, defaultHighlightStyle } from "@codemirror/language";
import { javascript } from "@codemirror/legacy-modes/mode/javascript";
import { toml } from "@codemirror/legacy-modes/mode/toml";
import { linter, lintGutter, type Diagnostic } from "@codemirror/lint";
import { Compartment, EditorState } from "@codemirror/state";
import { EditorView, keymap, lineNumbers } from "@codemirror/view";
import { useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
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


const TAB_INDENTS = "quilvane.tabIndents";

function tabIndentsChosen(): boolean {
  try {
    return localStorage.getItem(TAB_INDENTS) === "1";
  } catch {
    return false;
  }
}

export default function CodeEditor({ value, onChange, language, label, id }: { value: string; onChange: (text: string) => void; language: "json" | "toml" | "markdown" | "javascript"; label: string; id?: string }) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const latest = useRef(onChange);
  latest.current = onChange;
  const { t } = useTranslation();
  const [indents, setIndents] = useState(tabIndentsChosen);
  const tabKeys = useRef(new Compartment());
  const hint = useId();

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
          keymap.of([...defaultKeymap, ...historyKeymap]),
          tabKeys.current.of(indents ? keymap.of([indentWithTab]) : []),
          EditorView.contentAttributes.of({ "aria-label": label, "aria-describedby": hint, ...(id ? { id } : {}) }),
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

  useEffect(() => {
    view.current?.dispatch({ effects: tabKeys.current.reconfigure(indents ? keymap.of([indentWithTab]) : []) });
  }, [indents]);

  const choose = (chosen: boolean) => {
    setIndents(chosen);
    try {
      localStorage.setItem(TAB_INDENTS, chosen ? "1" : "0");
    } catch {
      // Kept for this editor only.
    }
  };

  return (
    <>
      {/* Escape, then Tab within two seconds, moves on; set here too, since a dialog keeps that Escape from
          closing it by marking it handled, which the editor then ignores. */}
      <div className="code-editor" ref={host} data-tab-indents={indents ? "" : undefined} onKeyDownCapture={(event) => event.key === "Escape" && view.current?.setTabFocusMode(2000)} />
      <div className="code-editor-tab">
        <label>
          <input type="checkbox" checked={indents} onChange={(event) => choose(event.target.checked)} />
          {t("editor.tabIndents")}
        </label>
        <span className="hint" id={hint}>
          {indents ? t("editor.tabIndentsOn") : t("editor.tabIndentsOff")}
        </span>
      </div>
    </>
  );
}
