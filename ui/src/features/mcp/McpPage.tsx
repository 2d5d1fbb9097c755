// MCP servers, kept once and turned on for each tool.
import { useId, useState } from "react";
import { useTranslation } from "react-i18next";
import { notify, notifyLeftUndone } from "../../components/notice";
import { CodeEditor } from "../../components/LazyCodeEditor";
import { CancelSave, EditAndDelete, EditorModal, Empty, ErrorNote, Field, Loading, Page, Toggle } from "../../components/ui";
import { APP_NAMES, MCP_APPS, useShownApps } from "../../core/apps";
import type { McpAppsSent, McpServer, Obj } from "../../core/ipc";
import { useAction, useCommand } from "../../core/query";
import { CardItem } from "../../components/roving";

// The members of a definition that the simple fields show; every other member of a stored one is kept.
const SHOWN = ["type", "command", "args", "env", "url", "headers"];

/** `KEY=value` lines (`env`) or `Name: value` lines (`headers`) as an object; blank lines are skipped. */
export function pairsFrom(text: string, separator: "=" | ":"): Record<string, string> {
  const pairs: Record<string, string> = {};
  for (const line of text.split("\n")) {
    const at = line.indexOf(separator);
    const key = (at < 0 ? line : line.slice(0, at)).trim();
    if (key) pairs[key] = at < 0 ? "" : line.slice(at + 1).trim();
  }
  return pairs;
}

/** An `env` or `headers` object as the lines the form shows. */
export function pairsText(value: unknown, separator: "=" | ":"): string {
  if (!value || typeof value !== "object" || Array.isArray(value)) return "";
  return Object.entries(value as Record<string, unknown>)
    .map(([key, entry]) => `${key}${separator === "=" ? "=" : ": "}${String(entry)}`)
    .join("\n");
}

/** A command line whose quote is not closed. */
export class UnclosedQuote extends Error {}

/**
 * The words of a command line as a POSIX shell splits them: blanks part words, single quotes keep what they hold,
 * double quotes keep all but `\"`, `\\`, `\$` and `` \` ``, and a backslash outside quotes keeps the next
 * character. Nothing is expanded. A quote left open is an error.
 */
export function commandWords(line: string): string[] {
  const words: string[] = [];
  let word: string | null = null;
  for (let at = 0; at < line.length; at++) {
    const char = line[at];
    if (char === "'") {
      const end = line.indexOf("'", at + 1);
      if (end < 0) throw new UnclosedQuote();
      word = (word ?? "") + line.slice(at + 1, end);
      at = end;
    } else if (char === '"') {
      let text = "";
      for (at++; at < line.length && line[at] !== '"'; at++) {
        if (line[at] === "\\" && at + 1 < line.length && '"\\$`'.includes(line[at + 1])) at++;
        text += line[at];
      }
      if (at >= line.length) throw new UnclosedQuote();
      word = (word ?? "") + text;
    } else if (char === "\\") {
      if (at + 1 < line.length && line[at + 1] !== "\n") word = (word ?? "") + line[++at];
      else at++;
    } else if (/\s/.test(char)) {
      if (word !== null) words.push(word);
      word = null;
    } else {
      word = (word ?? "") + char;
    }
  }
  if (word !== null) words.push(word);
  return words;
}

/** Words as a command line that `commandWords` reads back as the same words: a word that needs it single-quoted. */
export function commandLine(words: readonly string[]): string {
  return words.map((word) => (/^[\w@%+=:,./-]+$/.test(word) ? word : `'${word.replaceAll("'", `'\\''`)}'`)).join(" ");
}

/**
 * The server's definition from the simple fields: a command line with its variables, or an address with its
 * headers, laid over what `base` (the stored definition) holds besides.
 */
export function definitionFrom(kind: string, command: string, url: string, pairs = "", base: Obj = {}): Obj {
  const kept = Object.fromEntries(Object.entries(base).filter(([key]) => !SHOWN.includes(key)));
  if (kind === "stdio") {
    const [cmd = "", ...args] = commandWords(command);
    const env = pairsFrom(pairs, "=");
    return { ...kept, type: "stdio", command: cmd, args, ...(Object.keys(env).length ? { env } : {}) };
  }
  const headers = pairsFrom(pairs, ":");
  return { ...kept, type: kind, url: url.trim(), ...(Object.keys(headers).length ? { headers } : {}) };
}

/** A stored server's program and arguments as the command line the form and the card show. */
function storedCommandLine(definition: Obj): string {
  const args = Array.isArray(definition.args) ? definition.args.map(String) : [];
  return typeof definition.command === "string" && definition.command ? commandLine([definition.command, ...args]) : "";
}

export function McpPage() {
  const { t } = useTranslation();
  const servers = useCommand("get_mcp_servers");
  const toggle = useAction("toggle_mcp_app", ["get_mcp_servers"]);
  const remove = useAction("delete_mcp_server", ["get_mcp_servers"]);
  const importAll = useAction("import_mcp_from_apps", ["get_mcp_servers"]);
  const [editing, setEditing] = useState<McpServer | "new" | null>(null);
  const list = Object.values(servers.data ?? {}).sort((a, b) => a.name.localeCompare(b.name));
  const shownApps = useShownApps(MCP_APPS);
  return (
    <Page
      title={t("nav.mcp")}
      actions={
        <>
          <button type="button" onClick={() => importAll.mutate({}, { onSuccess: (count) => notify(t("mcp.imported", { count })) })} disabled={importAll.isPending}>
            {t("mcp.import")}
          </button>
          <button type="button" className="primary" onClick={() => setEditing("new")}>
            {t("mcp.add")}
          </button>
        </>
      }
    >
      <ErrorNote error={servers.error ?? toggle.error ?? remove.error ?? importAll.error} />
      {servers.isPending ? <Loading /> : null}
      {servers.isSuccess && !list.length ? <Empty title={t("mcp.empty")} hint={t("mcp.emptyHint")} /> : null}
      {list.length ? (
        <ul className="cards" aria-label={t("nav.mcp")}>
          {list.map((server) => (
            <CardItem key={server.id} className="card">
              <div className="card-main">
                <div className="card-title">
                  <span className="provider-name">{server.name}</span>
                  <span className="badge">{String(server.server.type ?? "stdio")}</span>
                </div>
                <div className="card-sub mono">{String(server.server.url ?? storedCommandLine(server.server))}</div>
                <div className="toggle-row" role="group" aria-label={t("mcp.toolsFor", { name: server.name })}>
                  {shownApps.map((app) => (
                    <Toggle key={app} checked={Boolean(server.apps[app])} label={APP_NAMES[app]} name={t("a11y.toolFor", { tool: APP_NAMES[app], name: server.name })} busy={toggle.isPending} onChange={(enabled) => toggle.mutate({ serverId: server.id, app, enabled }, { onSuccess: ({ warnings }) => notifyLeftUndone(warnings) })} />
                  ))}
                </div>
              </div>
              <div className="card-actions">
                <EditAndDelete main name={server.name} onEdit={() => setEditing(server)} title={t("mcp.deleteTitle", { name: server.name })} text={t("mcp.deleteText")} onDelete={() => remove.mutate({ id: server.id })} />
              </div>
            </CardItem>
          ))}
        </ul>
      ) : null}
      <EditorModal editing={editing} onClose={() => setEditing(null)} addTitle={t("mcp.add")} editTitle={t("mcp.edit")} form={(existing) => <McpForm existing={existing} onDone={() => setEditing(null)} />} />
    </Page>
  );
}

function McpForm({ existing, onDone }: { existing?: McpServer; onDone: () => void }) {
  const { t } = useTranslation();
  const definition = existing?.server ?? {};
  const [id, setId] = useState(existing?.id ?? "");
  const [name, setName] = useState(existing?.name ?? "");
  const [kind, setKind] = useState(String(definition.type ?? "stdio"));
  const [command, setCommand] = useState(storedCommandLine(definition));
  const [url, setUrl] = useState(String(definition.url ?? ""));
  const [env, setEnv] = useState(pairsText(definition.env, "="));
  const [headers, setHeaders] = useState(pairsText(definition.headers, ":"));
  const pairs = kind === "stdio" ? env : headers;
  const [raw, setRaw] = useState<string | null>(null);
  const shownApps = useShownApps(MCP_APPS);
  // A new server starts on for the first tool shown, and the form says so.
  const firstTool = shownApps[0] ?? MCP_APPS[0];
  const [apps, setApps] = useState<McpAppsSent>(existing?.apps ?? { [firstTool]: true });
  const [formError, setFormError] = useState<Error | null>(null);
  const save = useAction("upsert_mcp_server", ["get_mcp_servers"]);
  const preTickedId = useId();

  function server(): Obj {
    if (raw === null) {
      try {
        return definitionFrom(kind, command, url, pairs, definition);
      } catch (error) {
        throw error instanceof UnclosedQuote ? new Error(t("mcp.unclosedQuote")) : error;
      }
    }
    const parsed = JSON.parse(raw) as unknown;
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) throw new Error(t("mcp.definitionNotObject"));
    return parsed as Obj;
  }

  function submit(event: React.FormEvent) {
    event.preventDefault();
    setFormError(null);
    try {
      const key = (id || name).trim();
      if (!key) throw new Error(t("mcp.idRequired"));
      const allApps: McpAppsSent = Object.fromEntries(MCP_APPS.map((app) => [app, Boolean(apps[app])]));
      save.mutate({ server: { ...(existing ?? {}), id: key, name: name.trim() || key, server: server(), apps: allApps } }, { onSuccess: ({ warnings }) => { notify(t("common.saved")); notifyLeftUndone(warnings); onDone(); } });
    } catch (error) {
      setFormError(error as Error);
    }
  }

  return (
    <form className="form" onSubmit={submit} aria-label={existing ? t("mcp.edit") : t("mcp.add")}>
      <div className="row">
        <Field label={t("mcp.id")}>{(fid) => <input id={fid} value={id} readOnly={Boolean(existing)} onChange={(e) => setId(e.target.value)} autoFocus />}</Field>
        <Field label={t("mcp.name")}>{(fid) => <input id={fid} value={name} onChange={(e) => setName(e.target.value)} />}</Field>
      </div>
      {raw === null ? (
        <>
          <Field label={t("mcp.type")}>
            {(fid) => (
              <select id={fid} value={kind} onChange={(e) => setKind(e.target.value)}>
                <option value="stdio">stdio</option>
                <option value="http">http</option>
                <option value="sse">sse</option>
              </select>
            )}
          </Field>
          {kind === "stdio" ? (
            <>
              <Field label={t("mcp.command")} hint={t("mcp.commandHint")}>{(fid) => <input id={fid} className="mono" value={command} onChange={(e) => setCommand(e.target.value)} />}</Field>
              <Field label={t("mcp.env")} hint={t("mcp.envHint")}>{(fid) => <textarea id={fid} className="mono" rows={3} value={env} placeholder="API_KEY=…" onChange={(e) => setEnv(e.target.value)} />}</Field>
            </>
          ) : (
            <>
              <Field label={t("mcp.url")}>{(fid) => <input id={fid} value={url} placeholder="https://" onChange={(e) => setUrl(e.target.value)} />}</Field>
              <Field label={t("mcp.headers")} hint={t("mcp.headersHint")}>{(fid) => <textarea id={fid} className="mono" rows={3} value={headers} placeholder="Authorization: Bearer …" onChange={(e) => setHeaders(e.target.value)} />}</Field>
            </>
          )}
          <button type="button" className="disclosure" onClick={() => setRaw(JSON.stringify(definitionFrom(kind, command, url, pairs, definition), null, 2))}>
            {t("mcp.editJson")}
          </button>
        </>
      ) : (
        <div className="field">
          <span className="label-like">{t("mcp.definition")}</span>
          <CodeEditor value={raw} onChange={setRaw} language="json" label={t("mcp.definition")} />
        </div>
      )}
      <fieldset className="group" aria-describedby={existing ? undefined : preTickedId}>
        <legend>{t("mcp.tools")}</legend>
        {existing ? null : (
          <p className="hint" id={preTickedId}>
            {t("mcp.preTicked", { tool: APP_NAMES[firstTool] })}
          </p>
        )}
        <div className="toggle-row">
          {shownApps.map((app) => (
            <Toggle key={app} checked={Boolean(apps[app])} label={APP_NAMES[app]} onChange={(on) => setApps({ ...apps, [app]: on })} />
          ))}
        </div>
      </fieldset>
      <ErrorNote error={formError ?? save.error} />
      <CancelSave onCancel={onDone} disabled={save.isPending} />
    </form>
  );
}
