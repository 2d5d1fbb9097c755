// Each tool's system prompts, one of them enabled and written into the tool's prompt file; and beside them the
// files that only some tools have: Pi's instructions and templates, OpenClaw's workspace and daily memory,
// Hermes' memory and web UI, Claude's plugin and onboarding switches.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { notify, notifyLeftUndone } from "../../components/notice";
import { CodeEditor } from "../../components/LazyCodeEditor";
import { AppTabs, CancelSave, Confirm, EditorModal, Empty, ErrorNote, Field, Loading, Page, Section, Toggle } from "../../components/ui";
import { APP_NAMES, PROMPT_APPS, TOOLS, useShownApps, type AppId } from "../../core/apps";
import type { Prompt } from "../../core/ipc";
import { useAction, useCommand } from "../../core/query";
import { ClaudeSwitches, HermesMemory, OpenClawWorkspace, PiInstructions } from "./ToolFiles";

/** Entries that Quilvane made to keep a file's earlier text. */
export function isBackup(prompt: Prompt): boolean {
  return /^backup-\d+(-\d+)?$/.test(prompt.id);
}

export function PromptsPage() {
  const { t } = useTranslation();
  const shownApps = useShownApps(PROMPT_APPS);
  const [chosen, setApp] = useState<AppId>(PROMPT_APPS[0]);
  const app = shownApps.includes(chosen) ? chosen : (shownApps[0] ?? chosen);
  return (
    <Page title={t("nav.prompts")}>
      <AppTabs apps={shownApps} value={app} onChange={setApp} names={APP_NAMES} label={t("prompts.tools")} />
      <PromptList key={app} app={app} />
      {app === "pi" ? <PiInstructions /> : null}
      {app === "openclaw" ? <OpenClawWorkspace /> : null}
      {app === "hermes" ? <HermesMemory /> : null}
      {app === "claude" ? <ClaudeSwitches /> : null}
    </Page>
  );
}

function PromptList({ app }: { app: AppId }) {
  const { t } = useTranslation();
  const file = TOOLS.find((tool) => tool.id === app)?.promptFile ?? "";
  const prompts = useCommand("get_prompts", { app });
  const refresh = ["get_prompts", "get_current_prompt_file_content"] as const;
  const enable = useAction("enable_prompt", [...refresh]);
  const remove = useAction("delete_prompt", [...refresh]);
  const importFile = useAction("import_prompt_from_file", [...refresh]);
  const [editing, setEditing] = useState<Prompt | "new" | null>(null);
  const list = Object.values(prompts.data ?? {});
  return (
    <Section
      title={t("prompts.entries", { file })}
      actions={
        <>
          <button type="button" onClick={() => importFile.mutate({ app })} disabled={importFile.isPending}>
            {t("prompts.importFile", { file })}
          </button>
          <button type="button" className="primary" onClick={() => setEditing("new")}>
            {t("prompts.add")}
          </button>
        </>
      }
    >
      <ErrorNote error={prompts.error ?? enable.error ?? remove.error ?? importFile.error} />
      {prompts.isPending ? <Loading /> : null}
      {prompts.isSuccess && !list.length ? <Empty title={t("prompts.empty")} hint={t("prompts.emptyHint", { file })} /> : null}
      {list.length ? (
        <ul className="cards" aria-label={t("prompts.entries", { file })}>
          {list.map((prompt) => (
            <li key={prompt.id} className={prompt.enabled ? "card current" : "card"}>
              <div className="card-main">
                <div className="card-title">
                  <span className="provider-name">{prompt.name}</span>
                  {prompt.enabled ? <span className="badge good">{t("prompts.enabled")}</span> : null}
                  {isBackup(prompt) ? <span className="badge">{t("prompts.backup")}</span> : null}
                </div>
                <div className="card-sub" title={prompt.description}>
                  {prompt.content.slice(0, 160) || t("prompts.emptyText")}
                </div>
              </div>
              <div className="card-actions">
                {!prompt.enabled ? (
                  <button
                    type="button"
                    className="small"
                    aria-label={t("a11y.enableOf", { name: prompt.name })}
                    disabled={enable.isPending}
                    onClick={() =>
                      enable.mutate(
                        { app, id: prompt.id },
                        {
                          onSuccess: ({ warnings }) => {
                            notify(t("prompts.enabledIn", { name: prompt.name, file }));
                            notifyLeftUndone(warnings);
                            // The button is gone with what it did: the focus goes on to the card's next one.
                            window.setTimeout(() => document.getElementById(`prompt-edit-${prompt.id}`)?.focus(), 0);
                          },
                        },
                      )
                    }
                  >
                    {t("prompts.enable")}
                  </button>
                ) : null}
                <button type="button" className="small" id={`prompt-edit-${prompt.id}`} aria-label={t("a11y.editOf", { name: prompt.name })} onClick={() => setEditing(prompt)}>
                  {t("common.edit")}
                </button>
                <Confirm
                  trigger={
                    <button type="button" className="small" aria-label={t("a11y.deleteOf", { name: prompt.name })} disabled={prompt.enabled} title={prompt.enabled ? t("prompts.enabledUndeletable") : undefined}>
                      {t("common.delete")}
                    </button>
                  }
                  title={t("prompts.deleteTitle", { name: prompt.name })}
                  text={t("prompts.deleteText")}
                  action={t("common.delete")}
                  onConfirm={() => remove.mutate({ app, id: prompt.id })}
                />
              </div>
            </li>
          ))}
        </ul>
      ) : null}
      <EditorModal editing={editing} onClose={() => setEditing(null)} addTitle={t("prompts.add")} editTitle={t("prompts.edit")} form={(existing) => <PromptForm app={app} existing={existing} onDone={() => setEditing(null)} />} />
    </Section>
  );
}

function PromptForm({ app, existing, onDone }: { app: AppId; existing?: Prompt; onDone: () => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState(existing?.name ?? "");
  const [description, setDescription] = useState(existing?.description ?? "");
  const [content, setContent] = useState(existing?.content ?? "");
  const [enabled, setEnabled] = useState(existing?.enabled ?? false);
  const save = useAction("upsert_prompt", ["get_prompts", "get_current_prompt_file_content"]);
  const enable = useAction("enable_prompt", ["get_prompts", "get_current_prompt_file_content"]);

  // A prompt turned on here is saved first and then enabled, which turns every other prompt of the tool off.
  async function submit(event: React.FormEvent) {
    event.preventDefault();
    const now = Date.now();
    const id = existing?.id ?? `prompt-${now}`;
    const stays = Boolean(existing?.enabled) && enabled;
    const prompt: Prompt = { ...(existing ?? { createdAt: now }), id, name: name.trim() || id, content, enabled: stays, updatedAt: now };
    if (description.trim()) prompt.description = description.trim();
    else delete prompt.description;
    try {
      const saved = await save.mutateAsync({ app, id, prompt });
      const warnings = [...saved.warnings];
      if (enabled && !stays) {
        warnings.push(...(await enable.mutateAsync({ app, id })).warnings);
        notify(t("prompts.enabledIn", { name: prompt.name, file: TOOLS.find((tool) => tool.id === app)?.promptFile ?? "" }));
      } else notify(t("common.saved"));
      notifyLeftUndone(warnings);
      onDone();
    } catch {
      // The error is shown below the form.
    }
  }

  return (
    <form className="form" onSubmit={(event) => void submit(event)} aria-label={existing ? t("prompts.edit") : t("prompts.add")}>
      <div className="row">
        <Field label={t("prompts.name")}>{(fid) => <input id={fid} value={name} onChange={(e) => setName(e.target.value)} autoFocus />}</Field>
        <Field label={t("prompts.description")}>{(fid) => <input id={fid} value={description} onChange={(e) => setDescription(e.target.value)} />}</Field>
      </div>
      <div className="field">
        <span className="label-like">{t("prompts.text")}</span>
        <CodeEditor value={content} onChange={setContent} language="markdown" label={t("prompts.text")} />
      </div>
      <Toggle checked={enabled} label={t("prompts.enableOnSave")} onChange={setEnabled} />
      <ErrorNote error={save.error ?? enable.error} />
      <CancelSave onCancel={onDone} disabled={save.isPending || enable.isPending} />
    </form>
  );
}
