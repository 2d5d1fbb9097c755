// Providers shared by Claude, Codex and Gemini: one address and key, synced into each tool's list.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { CancelSave, EditAndDelete, EditorModal, Empty, ErrorNote, Field, Loading, MaskedText, SecretInput, Section, Toggle } from "../../components/ui";
import type { UniversalProvider, UniversalProviderSent } from "../../core/ipc";
import { APP_NAMES, UNIVERSAL_APPS } from "../../core/apps";
import { useAction, useCommand } from "../../core/query";
import { newProviderId } from "./settingsShape";
import { CardItem } from "../../components/roving";
import { notify } from "../../components/notice";

const REFRESH = ["get_universal_providers", "get_providers"] as const;

export function UniversalProviders() {
  const { t } = useTranslation();
  const list = useCommand("get_universal_providers");
  const remove = useAction("delete_universal_provider", [...REFRESH]);
  const sync = useAction("sync_universal_provider", [...REFRESH]);
  const [editing, setEditing] = useState<UniversalProvider | "new" | null>(null);
  const providers = Object.values(list.data ?? {});
  return (
    <Section
      title={t("universal.title")}
      actions={
        <button type="button" className="primary" onClick={() => setEditing("new")}>
          {t("universal.add")}
        </button>
      }
    >
      <p className="hint">{t("universal.about")}</p>
      <ErrorNote error={list.error ?? remove.error ?? sync.error} />
      {list.isPending ? <Loading /> : null}
      {list.isSuccess && !providers.length ? <Empty title={t("universal.empty")} hint={t("universal.emptyHint")} /> : null}
      {providers.length ? (
        <ul className="cards">
          {providers.map((provider) => (
            <CardItem key={provider.id} className="card">
              <div className="card-main">
                <div className="card-title">
                  <span className="provider-name">{provider.name}</span>
                  {UNIVERSAL_APPS.filter((app) => provider.apps[app]).map((app) => (
                    <span key={app} className="badge">
                      {APP_NAMES[app]}
                    </span>
                  ))}
                </div>
                <div className="card-sub">
                  <span className="mono">{provider.baseUrl}</span>
                  <MaskedText value={provider.apiKey} />
                </div>
              </div>
              <div className="card-actions">
                <button type="button" className="small" onClick={() => sync.mutate({ id: provider.id }, { onSuccess: (written) => notify(t(written ? "feedback.universalSynced" : "feedback.universalSyncedRows", { name: provider.name })) })}>
                  {t("universal.sync")}
                </button>
                <EditAndDelete main name={provider.name} onEdit={() => setEditing(provider)} title={t("providers.deleteTitle", { name: provider.name })} text={t("universal.deleteText")} onDelete={() => remove.mutate({ id: provider.id })} />
              </div>
            </CardItem>
          ))}
        </ul>
      ) : null}
      <EditorModal editing={editing} onClose={() => setEditing(null)} addTitle={t("universal.add")} editTitle={t("common.edit")} wide={false} form={(existing) => <UniversalForm existing={existing} onDone={() => setEditing(null)} />} />
    </Section>
  );
}

function UniversalForm({ existing, onDone }: { existing?: UniversalProvider; onDone: () => void }) {
  const { t } = useTranslation();
  const [draft, setDraft] = useState<UniversalProviderSent>(
    existing ?? { id: "", name: "", providerType: "custom", apps: { claude: true, codex: true, gemini: false }, baseUrl: "", apiKey: "" },
  );
  const save = useAction("upsert_universal_provider", [...REFRESH]);
  return (
    <form
      className="form"
      onSubmit={(event) => {
        event.preventDefault();
        save.mutate(
          { provider: { ...draft, id: draft.id || newProviderId(draft.name) } },
          {
            onSuccess: () => {
              notify(t("feedback.universalSaved", { name: draft.name }));
              onDone();
            },
          },
        );
      }}
    >
      <Field label={t("providers.name")}>{(id) => <input id={id} value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} autoFocus />}</Field>
      <Field label={t("providers.url")}>{(id) => <input id={id} value={draft.baseUrl} placeholder="https://" onChange={(e) => setDraft({ ...draft, baseUrl: e.target.value })} />}</Field>
      <Field label={t("providers.key")}>{(id) => <SecretInput id={id} value={draft.apiKey} onChange={(apiKey) => setDraft({ ...draft, apiKey })} />}</Field>
      <div className="row">
        {UNIVERSAL_APPS.map((app) => (
          <Toggle key={app} checked={Boolean(draft.apps[app])} label={APP_NAMES[app]} onChange={(on) => setDraft({ ...draft, apps: { ...draft.apps, [app]: on } })} />
        ))}
      </div>
      <ErrorNote error={save.error} />
      <CancelSave onCancel={onDone} disabled={save.isPending} />
    </form>
  );
}
