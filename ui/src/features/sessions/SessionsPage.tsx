// The tools' own conversations: every tool's or one tool's, newest first, found by text; one opened shows its
// messages with the tool calls marked; sessions can be deleted after a question, and resumed in a terminal.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { notify } from "../../components/notice";
import { Confirm, CoreText, Empty, ErrorNote, Loading, Modal, Page } from "../../components/ui";
import { APP_NAMES, SESSION_TOOLS } from "../../core/apps";
import type { DeleteSessionResult, SessionMeta } from "../../core/ipc";
import { useAction, useCommand } from "../../core/query";
import { when } from "../usage/format";

/** A session's text with each tool call the core marks ("[Tool: Read]") in the window's words. */
export function toolCallsWorded(text: string, t: TFunction): string {
  return text.replace(/\[Tool: ([^\]\n]+)\]/g, (_, name: string) => t("sessions.toolCallNamed", { name }));
}

export function toolName(providerId: string): string {
  return (APP_NAMES as Record<string, string>)[providerId] ?? providerId;
}

function keyOf(session: SessionMeta): string {
  return `${session.providerId}\u0000${session.sessionId}\u0000${session.sourcePath ?? ""}`;
}

/** OpenClaw's sessions in its own database: OpenClaw may be writing it, so they are deleted in OpenClaw. */
export function deletedInTool(session: SessionMeta): boolean {
  return session.providerId === "openclaw" && Boolean(session.sourcePath?.startsWith("sqlite:"));
}

export function matches(session: SessionMeta, tool: string, text: string): boolean {
  if (tool && session.providerId !== tool) return false;
  const needle = text.trim().toLowerCase();
  if (!needle) return true;
  return [session.title, session.summary, session.projectDir, session.sessionId].some((value) => value?.toLowerCase().includes(needle));
}

export function SessionsPage() {
  const { t } = useTranslation();
  const sessions = useCommand("list_sessions");
  const [tool, setTool] = useState("");
  const [text, setText] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [open, setOpen] = useState<SessionMeta | null>(null);
  const [outcome, setOutcome] = useState<DeleteSessionResult[] | null>(null);
  const remove = useAction("delete_sessions", ["list_sessions"]);
  // After a delete the keyboard goes on at the row that took the deleted one's place, not at the screen.
  const table = useRef<HTMLTableElement>(null);
  const [focusRow, setFocusRow] = useState<{ at: number; gone: Set<string> } | null>(null);

  const shown = useMemo(() => (sessions.data ?? []).filter((session) => matches(session, tool, text)), [sessions.data, tool, text]);
  const chosen = shown.filter((session) => selected.has(keyOf(session)) && session.sourcePath && !deletedInTool(session));
  const toggle = (session: SessionMeta) =>
    setSelected((current) => {
      const next = new Set(current);
      if (next.has(keyOf(session))) next.delete(keyOf(session));
      else next.add(keyOf(session));
      return next;
    });
  const deleteChosen = (items: SessionMeta[]) =>
    remove.mutate(
      { items: items.map((session) => ({ providerId: session.providerId, sessionId: session.sessionId, sourcePath: session.sourcePath ?? "" })) },
      {
        onSuccess: (results) => {
          const gone = new Set(results.filter((result) => result.success).map((result) => result.sourcePath));
          const first = shown.findIndex((session) => gone.has(session.sourcePath ?? ""));
          if (first >= 0) setFocusRow({ at: first, gone });
          setOutcome(results.filter((result) => !result.success));
          setSelected(new Set());
          const deleted = results.filter((result) => result.success).length;
          if (deleted) notify(t("sessions.deleted", { count: deleted }));
          if (open && results.some((result) => result.success && result.sourcePath === open.sourcePath)) setOpen(null);
        },
      },
    );

  useEffect(() => {
    if (focusRow === null || open || shown.some((session) => focusRow.gone.has(session.sourcePath ?? ""))) return;
    // After the dialog has handed focus back, which it does as it closes.
    const timer = setTimeout(() => {
      const rows = table.current?.querySelectorAll<HTMLButtonElement>("tbody tr button.link") ?? [];
      const target = rows[Math.min(focusRow.at, rows.length - 1)];
      if (target) target.focus();
      else document.querySelector<HTMLInputElement>(".page-actions input[type=search]")?.focus();
      setFocusRow(null);
    }, 50);
    return () => clearTimeout(timer);
  }, [focusRow, open, shown]);

  return (
    <Page
      title={t("nav.sessions")}
      actions={
        <div className="row tight">
          <input type="search" aria-label={t("sessions.find")} placeholder={t("sessions.find")} value={text} onChange={(e) => setText(e.target.value)} />
          <select aria-label={t("sessions.tool")} value={tool} onChange={(e) => setTool(e.target.value)}>
            <option value="">{t("sessions.allTools")}</option>
            {SESSION_TOOLS.map((id) => (
              <option key={id} value={id}>
                {toolName(id)}
              </option>
            ))}
          </select>
          <button type="button" className="ghost" onClick={() => void sessions.refetch()}>
            {t("sessions.refresh")}
          </button>
          {chosen.length ? (
            <Confirm
              trigger={
                <button type="button" className="danger">
                  {t("sessions.deleteSelected", { count: chosen.length })}
                </button>
              }
              title={t("sessions.deleteManyTitle", { count: chosen.length })}
              text={t("sessions.deleteText")}
              action={t("common.delete")}
              onConfirm={() => deleteChosen(chosen)}
            />
          ) : null}
        </div>
      }
    >
      <ErrorNote error={sessions.error ?? remove.error} />
      {!tool || tool === "pi" ? <PiDiscovery /> : null}
      {outcome?.length ? (
        <div className="note warn" role="alert">
          <strong>{t("sessions.notDeleted")}</strong>
          <ul>
            {outcome.map((result) => (
              <li key={keyOf(result)}>
                {toolName(result.providerId)} {result.sessionId}: <CoreText text={result.error ?? ""} fallback={t("sessions.deleteFailedOther")} told={result.told} />
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      {sessions.isLoading ? <Loading /> : null}
      {sessions.data && !shown.length ? <Empty title={t("sessions.empty")} hint={t(sessions.data.length ? "sessions.emptyFilterHint" : "sessions.emptyHint")} /> : null}
      {shown.length ? (
        <div className="section">
          <table ref={table} className="table sessions-table">
            <thead>
              <tr>
                <th>
                  <span className="sr-only">{t("sessions.select")}</span>
                </th>
                <th>{t("sessions.title")}</th>
                <th>{t("sessions.tool")}</th>
                <th>{t("sessions.project")}</th>
                <th>{t("sessions.lastActive")}</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((session) => {
                const time = session.lastActiveAt ?? session.createdAt;
                return (
                  <tr key={keyOf(session)}>
                    <td>
                      <input type="checkbox" aria-label={t("sessions.selectOne", { title: session.title ?? session.sessionId })} checked={selected.has(keyOf(session))} onChange={() => toggle(session)} disabled={!session.sourcePath || deletedInTool(session)} />
                    </td>
                    <td>
                      <button type="button" className="link" onClick={() => setOpen(session)}>
                        {session.title ?? session.sessionId}
                      </button>
                      {session.summary && session.summary !== session.title ? <div className="muted small">{toolCallsWorded(session.summary, t)}</div> : null}
                    </td>
                    <td>{toolName(session.providerId)}</td>
                    <td className="muted small">{session.projectDir ?? "—"}</td>
                    <td className="nowrap">{time ? when(Math.floor(time / 1000)) : "—"}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      ) : null}
      <Modal open={open !== null} onOpenChange={(value) => !value && setOpen(null)} title={open?.title ?? open?.sessionId ?? ""} description={open ? `${toolName(open.providerId)} · ${open.sessionId}` : undefined} wide>
        {open ? <SessionDetail session={open} onDelete={() => deleteChosen([open])} /> : null}
      </Modal>
    </Page>
  );
}

/** Where Pi's sessions come from, when they are not simply found: a folder of its own setting, or nowhere. */
function PiDiscovery() {
  const { t } = useTranslation();
  const discovery = useCommand("get_pi_session_discovery");
  const found = discovery.data;
  if (discovery.error) return <ErrorNote error={discovery.error} title={t("sessions.piFailed")} />;
  if (!found || found.status === "available") return null;
  return (
    <p className="note warn" role="note">
      {found.status === "requires_project_context" ? t("sessions.piPerProject", { path: found.configuredPath ?? "" }) : <>{t("sessions.piUnavailable")} <CoreText text={found.reason ?? ""} fallback="" /></>}
    </p>
  );
}

function SessionDetail({ session, onDelete }: { session: SessionMeta; onDelete: () => void }) {
  const { t } = useTranslation();
  const messages = useCommand("get_session_messages", { providerId: session.providerId, sourcePath: session.sourcePath ?? "" }, { enabled: Boolean(session.sourcePath) });
  const launch = useAction("launch_session_terminal");
  const [copied, setCopied] = useState(false);
  const command = session.resumeCommand;
  return (
    <div className="session-detail">
      {command ? (
        <div className="row tight resume">
          <code className="resume-command">{command}</code>
          <button
            type="button"
            className="ghost small"
            onClick={() =>
              void navigator.clipboard?.writeText(command).then(
                () => setCopied(true),
                () => setCopied(false),
              )
            }
          >
            {copied ? t("sessions.copied") : t("sessions.copy")}
          </button>
          <button type="button" className="small" disabled={launch.isPending} onClick={() => launch.mutate({ command, ...(session.projectDir ? { cwd: session.projectDir } : {}) })}>
            {t("sessions.resume")}
          </button>
        </div>
      ) : null}
      <ErrorNote error={launch.error} title={t("sessions.resumeFailed")} />
      <ErrorNote error={messages.error} title={t("sessions.messagesFailed")} />
      {messages.isLoading ? <Loading /> : null}
      <ol className="messages" aria-label={t("sessions.messages")}>
        {(messages.data ?? []).map((message, index) => {
          // A tool's answer comes back as a message of its own; the assistant's message names the tools it calls.
          const calls = message.toolCalls ?? [];
          const toolMark = message.role === "tool" ? "toolResult" : calls.length ? "toolCall" : null;
          const toolCall = toolMark !== null;
          return (
            <li key={index} className={`message role-${message.role}${toolCall ? " tool-call" : ""}`}>
              <div className="message-head">
                <span className="role">{t(`sessions.roles.${message.role}`, { defaultValue: message.role })}</span>
                {toolMark ? <span className="badge">{t(`sessions.${toolMark}`)}</span> : null}
                {message.ts ? <span className="muted small">{when(Math.floor(message.ts / 1000))}</span> : null}
              </div>
              {message.content ? <pre className="message-text">{toolCallsWorded(message.content, t)}</pre> : null}
              {calls.length ? (
                <ul className="tool-calls">
                  {calls.map((name, at) => (
                    <li key={at}>{t("sessions.callsTool", { name })}</li>
                  ))}
                </ul>
              ) : null}
            </li>
          );
        })}
      </ol>
      {messages.data && !messages.data.length ? <p className="muted">{t("sessions.noMessages")}</p> : null}
      {deletedInTool(session) ? (
        <p className="note" role="note">
          {t("sessions.deletedInTool", { tool: toolName(session.providerId) })}
        </p>
      ) : null}
      <div className="dialog-actions">
        <Confirm
          trigger={
            <button type="button" className="danger" disabled={!session.sourcePath || deletedInTool(session)}>
              {t("common.delete")}
            </button>
          }
          title={t("sessions.deleteOneTitle", { title: session.title ?? session.sessionId })}
          text={t("sessions.deleteText")}
          action={t("common.delete")}
          onConfirm={onDelete}
        />
      </div>
    </div>
  );
}
