// The files beside the prompt that only some tools have.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { CodeEditor } from "../../components/LazyCodeEditor";
import { CancelSave, Confirm, EditAndDelete, EditorModal, Empty, ErrorNote, Field, Loading, Modal, OriginalText, Section, Toggle } from "../../components/ui";
import { CommandError, type HermesMemoryKind, type PiPromptFileKind, type PiPromptTemplate } from "../../core/ipc";
import { toldWords } from "../../core/told";
import { useAction, useCommand } from "../../core/query";

const PI_FILES: { kind: PiPromptFileKind; file: string }[] = [
  { kind: "system_override", file: "SYSTEM.md" },
  { kind: "system_append", file: "APPEND_SYSTEM.md" },
];

/** A text the person edits, starting from what was read and following each new read. */
function useDraft(read: string | null | undefined): [string, (text: string) => void, boolean] {
  const [draft, setDraft] = useState<string | null>(null);
  useEffect(() => setDraft(null), [read]);
  return [draft ?? read ?? "", setDraft, draft !== null && draft !== (read ?? "")];
}

/** A file changed by another program since it was read, in the window's words, and a way to take up what is on disk
 * now; any other failure as it is. */
function Conflict({ error, onReload }: { error: Error | null; onReload: () => void }) {
  const { t } = useTranslation();
  if (!(error instanceof CommandError) || error.kind !== "file_changed_outside") return <ErrorNote error={error} />;
  return (
    <div className="note warn" role="alert">
      <span>{toldWords(error)}</span>
      <OriginalText text={error.message} />
      <button type="button" className="small" onClick={onReload}>
        {t("prompts.reload")}
      </button>
    </div>
  );
}

export function PiInstructions() {
  const { t } = useTranslation();
  return (
    <>
      <Section title={t("prompts.pi.instructions")}>
        <p className="hint">{t("prompts.pi.instructionsAbout")}</p>
        {PI_FILES.map(({ kind, file }) => (
          <PiFile key={kind} kind={kind} file={file} />
        ))}
      </Section>
      <PiTemplates />
    </>
  );
}

function PiFile({ kind, file }: { kind: PiPromptFileKind; file: string }) {
  const { t } = useTranslation();
  const read = useCommand("get_pi_prompt_file", { kind });
  const [draft, setDraft, changed] = useDraft(read.data?.content);
  const save = useAction("replace_pi_prompt_file", ["get_pi_prompt_file"]);
  const remove = useAction("delete_pi_prompt_file", ["get_pi_prompt_file"]);
  const revision = read.data?.revision ?? "missing";
  const reload = () => {
    save.reset();
    remove.reset();
    void read.refetch();
  };
  return (
    <fieldset className="group" aria-label={file}>
      <legend>
        {file} {read.data && !read.data.exists ? <span className="badge">{t("prompts.pi.absent")}</span> : null}
      </legend>
      {read.isPending ? <Loading /> : <CodeEditor value={draft} onChange={setDraft} language="markdown" label={file} />}
      <Conflict error={read.error ?? save.error ?? remove.error} onReload={reload} />
      <div className="dialog-actions">
        {read.data?.exists ? (
          <Confirm
            trigger={<button type="button">{t("prompts.pi.remove")}</button>}
            title={t("prompts.pi.removeTitle", { file })}
            text={t("prompts.pi.removeText")}
            action={t("common.remove")}
            onConfirm={() => remove.mutate({ kind, expectedRevision: revision })}
          />
        ) : null}
        <button type="button" className="primary" disabled={!changed || save.isPending} onClick={() => save.mutate({ kind, expectedRevision: revision, content: draft })}>
          {t("common.save")}
        </button>
      </div>
    </fieldset>
  );
}

function PiTemplates() {
  const { t } = useTranslation();
  const templates = useCommand("list_pi_prompt_templates");
  const remove = useAction("delete_pi_prompt_template", ["list_pi_prompt_templates"]);
  const [editing, setEditing] = useState<PiPromptTemplate | "new" | null>(null);
  return (
    <Section
      title={t("prompts.pi.templates")}
      actions={
        <button type="button" onClick={() => setEditing("new")}>
          {t("prompts.pi.addTemplate")}
        </button>
      }
    >
      <Conflict error={templates.error ?? remove.error} onReload={() => (remove.reset(), void templates.refetch())} />
      {templates.isSuccess && !templates.data.length ? <Empty title={t("prompts.pi.noTemplates")} hint={t("prompts.pi.noTemplatesHint")} /> : null}
      {templates.data?.length ? (
        <ul className="cards" aria-label={t("prompts.pi.templates")}>
          {templates.data.map((template) => (
            <li key={template.slug} className="card">
              <div className="card-main">
                <div className="card-title mono">/{template.slug}</div>
                <div className="card-sub">{template.content.slice(0, 120)}</div>
              </div>
              <div className="card-actions">
                <EditAndDelete onEdit={() => setEditing(template)} title={t("prompts.pi.deleteTemplate", { slug: template.slug })} text={t("prompts.pi.deleteTemplateText")} onDelete={() => remove.mutate({ slug: template.slug, expectedRevision: template.revision })} />
              </div>
            </li>
          ))}
        </ul>
      ) : null}
      <EditorModal editing={editing} onClose={() => setEditing(null)} addTitle={t("prompts.pi.addTemplate")} editTitle={t("prompts.pi.editTemplate")} form={(existing) => <TemplateForm existing={existing} onDone={() => setEditing(null)} />} />
    </Section>
  );
}

function TemplateForm({ existing, onDone }: { existing?: PiPromptTemplate; onDone: () => void }) {
  const { t } = useTranslation();
  const [slug, setSlug] = useState(existing?.slug ?? "");
  const [content, setContent] = useState(existing?.content ?? "");
  const save = useAction("upsert_pi_prompt_template", ["list_pi_prompt_templates"]);
  function submit(event: React.FormEvent) {
    event.preventDefault();
    save.mutate({ slug: slug.trim(), originalSlug: existing?.slug ?? null, expectedRevision: existing?.revision ?? "missing", content }, { onSuccess: onDone });
  }
  return (
    <form className="form" onSubmit={submit} aria-label={existing ? t("prompts.pi.editTemplate") : t("prompts.pi.addTemplate")}>
      <Field label={t("prompts.pi.slug")} hint={t("prompts.pi.slugHint")}>
        {(fid) => <input id={fid} className="mono" value={slug} onChange={(e) => setSlug(e.target.value)} autoFocus />}
      </Field>
      <div className="field">
        <span className="label-like">{t("prompts.text")}</span>
        <CodeEditor value={content} onChange={setContent} language="markdown" label={t("prompts.text")} />
      </div>
      <ErrorNote error={save.error} />
      <CancelSave onCancel={onDone} disabled={save.isPending || !slug.trim()} />
    </form>
  );
}

const WORKSPACE_FILES = ["AGENTS.md", "SOUL.md", "USER.md", "IDENTITY.md", "TOOLS.md", "MEMORY.md", "HEARTBEAT.md", "BOOTSTRAP.md", "BOOT.md"];

export function OpenClawWorkspace() {
  const { t } = useTranslation();
  const [filename, setFilename] = useState(WORKSPACE_FILES[1]);
  const read = useCommand("read_workspace_file", { filename });
  const [draft, setDraft, changed] = useDraft(read.data?.content);
  const save = useAction("write_workspace_file", ["read_workspace_file"]);
  const open = useAction("open_workspace_directory");
  const reload = () => (save.reset(), void read.refetch());
  return (
    <>
      <Section
        title={t("prompts.openclaw.workspace")}
        actions={
          <button type="button" onClick={() => open.mutate({ subdir: "workspace" })}>
            {t("prompts.openFolder")}
          </button>
        }
      >
        <Field label={t("prompts.openclaw.file")}>
          {(fid) => (
            <select id={fid} value={filename} onChange={(e) => setFilename(e.target.value)}>
              {WORKSPACE_FILES.map((name) => (
                <option key={name} value={name}>
                  {name}
                </option>
              ))}
            </select>
          )}
        </Field>
        {read.isSuccess && !read.data.exists ? <p className="hint">{t("prompts.openclaw.notYet", { file: filename })}</p> : null}
        {read.isPending ? <Loading /> : <CodeEditor key={filename} value={draft} onChange={setDraft} language="markdown" label={filename} />}
        <Conflict error={read.error ?? save.error ?? open.error} onReload={reload} />
        <div className="dialog-actions">
          <button type="button" className="primary" disabled={!changed || save.isPending} onClick={() => save.mutate({ filename, expectedRevision: read.data?.revision ?? "missing", content: draft })}>
            {t("common.save")}
          </button>
        </div>
      </Section>
      <DailyMemory />
    </>
  );
}

function today(): string {
  const now = new Date();
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}.md`;
}

function DailyMemory() {
  const { t } = useTranslation();
  const [query, setQuery] = useState("");
  const files = useCommand("list_daily_memory_files");
  const hits = useCommand("search_daily_memory_files", { query }, { enabled: query !== "" });
  const remove = useAction("delete_daily_memory_file", ["list_daily_memory_files", "search_daily_memory_files"]);
  const open = useAction("open_workspace_directory");
  const [editing, setEditing] = useState<string | null>(null);
  const shown = query ? (hits.data ?? []).map((hit) => ({ filename: hit.filename, text: hit.snippet, extra: t("prompts.openclaw.matches", { count: hit.matchCount }) })) : (files.data ?? []).map((file) => ({ filename: file.filename, text: file.preview, extra: "" }));
  return (
    <Section
      title={t("prompts.openclaw.memory")}
      actions={
        <>
          <button type="button" onClick={() => open.mutate({ subdir: "memory" })}>
            {t("prompts.openFolder")}
          </button>
          <button type="button" onClick={() => setEditing(today())}>
            {t("prompts.openclaw.today")}
          </button>
        </>
      }
    >
      <input type="search" value={query} placeholder={t("prompts.openclaw.search")} aria-label={t("prompts.openclaw.search")} onChange={(e) => setQuery(e.target.value)} />
      <ErrorNote error={files.error ?? hits.error ?? remove.error ?? open.error} />
      {files.isSuccess && !shown.length ? <Empty title={query ? t("prompts.openclaw.noHits") : t("prompts.openclaw.noMemory")} hint={t("prompts.openclaw.memoryHint")} /> : null}
      {shown.length ? (
        <ul className="cards" aria-label={t("prompts.openclaw.memory")}>
          {shown.map((file) => (
            <li key={file.filename} className="card">
              <div className="card-main">
                <div className="card-title">
                  <span className="provider-name">{file.filename}</span>
                  {file.extra ? <span className="badge">{file.extra}</span> : null}
                </div>
                <div className="card-sub">{file.text}</div>
              </div>
              <div className="card-actions">
                <EditAndDelete onEdit={() => setEditing(file.filename)} title={t("prompts.openclaw.deleteTitle", { file: file.filename })} text={t("prompts.openclaw.deleteText")} onDelete={() => remove.mutate({ filename: file.filename })} />
              </div>
            </li>
          ))}
        </ul>
      ) : null}
      <Modal guard open={editing !== null} onOpenChange={(o) => !o && setEditing(null)} title={editing ?? ""} wide>
        {editing !== null ? <MemoryForm filename={editing} onDone={() => setEditing(null)} /> : null}
      </Modal>
    </Section>
  );
}

function MemoryForm({ filename, onDone }: { filename: string; onDone: () => void }) {
  const read = useCommand("read_daily_memory_file", { filename });
  const [draft, setDraft] = useDraft(read.data?.content);
  const save = useAction("write_daily_memory_file", ["list_daily_memory_files", "search_daily_memory_files", "read_daily_memory_file"]);
  return (
    <form className="form" onSubmit={(e) => (e.preventDefault(), save.mutate({ filename, expectedRevision: read.data?.revision ?? "missing", content: draft }, { onSuccess: onDone }))} aria-label={filename}>
      {read.isPending ? <Loading /> : <CodeEditor value={draft} onChange={setDraft} language="markdown" label={filename} />}
      <Conflict error={read.error ?? save.error} onReload={() => (save.reset(), void read.refetch())} />
      <CancelSave onCancel={onDone} disabled={save.isPending} />
    </form>
  );
}

const HERMES_MEMORY: { kind: HermesMemoryKind; file: string }[] = [
  { kind: "memory", file: "MEMORY.md" },
  { kind: "user", file: "USER.md" },
];

export function HermesMemory() {
  const { t } = useTranslation();
  const limits = useCommand("get_hermes_memory_limits");
  const toggle = useAction("set_hermes_memory_enabled", ["get_hermes_memory_limits"]);
  const web = useAction("open_hermes_web_ui");
  const dashboard = useAction("launch_hermes_dashboard");
  return (
    <>
      <Section title={t("prompts.hermes.memory")}>
        <ErrorNote error={limits.error ?? toggle.error} />
        {HERMES_MEMORY.map(({ kind, file }) => {
          const on = kind === "memory" ? limits.data?.memoryEnabled : limits.data?.userEnabled;
          const limit = kind === "memory" ? limits.data?.memory : limits.data?.user;
          return (
            <fieldset key={kind} className="group" aria-label={file}>
              <legend>{file}</legend>
              <Toggle checked={on ?? true} disabled={!limits.isSuccess} busy={toggle.isPending} label={t(kind === "memory" ? "prompts.hermes.memoryOn" : "prompts.hermes.userOn")} onChange={(enabled) => toggle.mutate({ kind, enabled })} />
              <HermesMemoryFile kind={kind} file={file} limit={limit} />
            </fieldset>
          );
        })}
      </Section>
      <Section title={t("prompts.hermes.web")}>
        <p className="hint">{t("prompts.hermes.webAbout")}</p>
        <div className="toggle-row">
          <button type="button" onClick={() => web.mutate({})} disabled={web.isPending}>
            {t("prompts.hermes.openWeb")}
          </button>
          <button type="button" onClick={() => dashboard.mutate({})} disabled={dashboard.isPending}>
            {t("prompts.hermes.dashboard")}
          </button>
        </div>
        {web.error instanceof CommandError && web.error.kind === "hermes_web_offline" ? <p className="note warn">{toldWords(web.error)}</p> : <ErrorNote error={web.error ?? dashboard.error} />}
      </Section>
    </>
  );
}

function HermesMemoryFile({ kind, file, limit }: { kind: HermesMemoryKind; file: string; limit?: number }) {
  const { t } = useTranslation();
  const read = useCommand("get_hermes_memory", { kind });
  const [draft, setDraft, changed] = useDraft(read.data?.content);
  const save = useAction("set_hermes_memory", ["get_hermes_memory"]);
  const length = [...draft].length;
  return (
    <>
      {read.isPending ? <Loading /> : <CodeEditor value={draft} onChange={setDraft} language="markdown" label={file} />}
      <Conflict error={read.error ?? save.error} onReload={() => (save.reset(), void read.refetch())} />
      <div className="dialog-actions">
        {limit !== undefined ? <span className={length > limit ? "hint warn" : "hint"}>{t("prompts.hermes.length", { length, limit })}</span> : null}
        <button type="button" className="primary" disabled={!changed || save.isPending} onClick={() => save.mutate({ kind, expectedRevision: read.data?.revision ?? "missing", content: draft })}>
          {t("common.save")}
        </button>
      </div>
    </>
  );
}

export function ClaudeSwitches() {
  const { t } = useTranslation();
  const applied = useCommand("is_claude_plugin_applied");
  const status = useCommand("get_claude_plugin_status");
  const plugin = useAction("apply_claude_plugin_config", ["is_claude_plugin_applied", "get_claude_plugin_status"]);
  const skip = useAction("apply_claude_onboarding_skip");
  const restore = useAction("clear_claude_onboarding_skip");
  return (
    <Section title={t("prompts.claude.title")}>
      <Toggle checked={applied.data ?? false} disabled={!applied.isSuccess} busy={plugin.isPending} label={t("prompts.claude.plugin")} onChange={(on) => plugin.mutate({ official: !on })} />
      <p className="hint mono">{status.data?.path}</p>
      <div className="toggle-row">
        <button type="button" onClick={() => skip.mutate({})} disabled={skip.isPending}>
          {t("prompts.claude.skipOnboarding")}
        </button>
        <button type="button" onClick={() => restore.mutate({})} disabled={restore.isPending}>
          {t("prompts.claude.restoreOnboarding")}
        </button>
      </div>
      {skip.isSuccess || restore.isSuccess ? <p role="status" className="hint">{(skip.data ?? restore.data) ? t("common.saved") : t("prompts.claude.unchanged")}</p> : null}
      <ErrorNote error={applied.error ?? status.error ?? plugin.error ?? skip.error ?? restore.error} />
    </Section>
  );
}
