// Adding or editing a provider: name, address and key first; the rest a step further.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { CodeEditor } from "../../components/LazyCodeEditor";
import { ErrorNote, Field, SecretInput, Toggle } from "../../components/ui";
import { API_FORMATS, TOML_APPS, type AppId } from "../../core/apps";
import type { Obj, Provider } from "../../core/ipc";
import { useAction } from "../../core/query";
import { Endpoints } from "./Endpoints";
import { hasSimpleFields, newProviderId, readSimple, writeSimple, type SimpleFields } from "./settingsShape";

const ACCOUNT_KINDS = ["github_copilot", "codex_oauth", "xai_oauth"];

export function ProviderForm({ app, existing, onDone }: { app: AppId; existing?: Provider; onDone: () => void }) {
  const { t } = useTranslation();
  const simple = hasSimpleFields(app);
  const [name, setName] = useState(existing?.name ?? "");
  const [fields, setFields] = useState<SimpleFields>(() => readSimple(app, existing?.settingsConfig ?? {}));
  const [website, setWebsite] = useState(existing?.websiteUrl ?? "");
  const [notes, setNotes] = useState(existing?.notes ?? "");
  const [apiFormat, setApiFormat] = useState((existing?.meta?.apiFormat as string) ?? "");
  const [accountKind, setAccountKind] = useState(existing?.meta?.authBinding?.authProvider ?? "");
  const [accountId, setAccountId] = useState(existing?.meta?.authBinding?.accountId ?? "");
  const [commonConfig, setCommonConfig] = useState(Boolean(existing?.meta?.commonConfigEnabled));
  const [more, setMore] = useState(!simple);
  const [raw, setRaw] = useState<string | null>(simple ? null : JSON.stringify(existing?.settingsConfig ?? (TOML_APPS.has(app) ? { config: "" } : {}), null, 2));
  const [formError, setFormError] = useState<Error | null>(null);
  const add = useAction("add_provider", ["get_providers", "get_current_provider"]);
  const update = useAction("update_provider", ["get_providers", "get_current_provider"]);
  const saving = add.isPending || update.isPending;
  const id = existing?.id ?? "";

  /** The settings as the form holds them: the raw text where it was opened, else the fields. */
  function settings(): Obj {
    if (raw !== null) {
      const parsed = JSON.parse(raw) as unknown;
      if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) throw new Error(t("providers.rawNotObject"));
      return parsed as Obj;
    }
    return writeSimple(app, existing?.settingsConfig ?? {}, fields, { id: id || name, name });
  }

  function openRaw() {
    setRaw(JSON.stringify(settings(), null, 2));
  }

  async function save(event: React.FormEvent) {
    event.preventDefault();
    setFormError(null);
    let settingsConfig: Obj;
    try {
      if (!name.trim()) throw new Error(t("providers.nameRequired"));
      settingsConfig = settings();
    } catch (error) {
      setFormError(error as Error);
      return;
    }
    const meta = { ...(existing?.meta ?? {}) };
    if (apiFormat) meta.apiFormat = apiFormat;
    else delete meta.apiFormat;
    if (accountKind) meta.authBinding = { source: "managed_account", authProvider: accountKind, ...(accountId ? { accountId } : {}) };
    else delete meta.authBinding;
    meta.commonConfigEnabled = commonConfig;
    const provider: Provider = {
      ...(existing ?? {}),
      id: existing?.id ?? newProviderId(name),
      name: name.trim(),
      settingsConfig,
      ...(website ? { websiteUrl: website } : {}),
      ...(notes ? { notes } : {}),
      meta,
      createdAt: existing?.createdAt ?? Date.now(),
    };
    if (!website) delete provider.websiteUrl;
    if (!notes) delete provider.notes;
    try {
      if (existing) await update.mutateAsync({ app, provider, originalId: existing.id });
      else await add.mutateAsync({ app, provider });
      onDone();
    } catch {
      // The error is shown below; what was typed stays in the form.
    }
  }

  const editorLanguage = "json";
  return (
    <form className="form" onSubmit={save} aria-label={existing ? t("providers.edit") : t("providers.add")}>
      <Field label={t("providers.name")}>{(fid) => <input id={fid} value={name} onChange={(e) => setName(e.target.value)} autoFocus />}</Field>
      {simple && raw === null ? (
        <>
          <Field label={t("providers.url")}>{(fid) => <input id={fid} value={fields.url} placeholder="https://" onChange={(e) => setFields({ ...fields, url: e.target.value })} />}</Field>
          <Field label={t("providers.key")}>{(fid) => <SecretInput id={fid} value={fields.key} onChange={(key) => setFields({ ...fields, key })} />}</Field>
        </>
      ) : null}
      <button type="button" className="disclosure" aria-expanded={more} onClick={() => setMore(!more)}>
        {more ? "▾" : "▸"} {t("providers.more")}
      </button>
      {more ? (
        <div className="more">
          {simple && raw === null ? (
            <Field label={t("providers.model")}>{(fid) => <input id={fid} value={fields.model} onChange={(e) => setFields({ ...fields, model: e.target.value })} />}</Field>
          ) : null}
          <div className="row">
            <Field label={t("providers.apiFormat")}>
              {(fid) => (
                <select id={fid} value={apiFormat} onChange={(e) => setApiFormat(e.target.value)}>
                  <option value="">{t("providers.apiFormatDefault")}</option>
                  {API_FORMATS.map((format) => (
                    <option key={format.id} value={format.id}>
                      {format.name}
                    </option>
                  ))}
                </select>
              )}
            </Field>
            <Field label={t("providers.account")}>
              {(fid) => (
                <select id={fid} value={accountKind} onChange={(e) => setAccountKind(e.target.value)}>
                  <option value="">{t("providers.accountNone")}</option>
                  {ACCOUNT_KINDS.map((kind) => (
                    <option key={kind} value={kind}>
                      {t(`accounts.kind.${kind}`)}
                    </option>
                  ))}
                </select>
              )}
            </Field>
            {accountKind ? <Field label={t("providers.accountId")}>{(fid) => <input id={fid} value={accountId} onChange={(e) => setAccountId(e.target.value)} />}</Field> : null}
          </div>
          <div className="row">
            <Field label={t("providers.website")}>{(fid) => <input id={fid} value={website} onChange={(e) => setWebsite(e.target.value)} />}</Field>
            <Field label={t("providers.notes")}>{(fid) => <input id={fid} value={notes} onChange={(e) => setNotes(e.target.value)} />}</Field>
          </div>
          <Toggle checked={commonConfig} onChange={setCommonConfig} label={t("providers.commonConfig")} />
          {existing ? <Endpoints app={app} providerId={existing.id} /> : <p className="hint">{t("providers.endpointsAfterSave")}</p>}
          {raw === null ? (
            <button type="button" onClick={() => { try { openRaw(); } catch (error) { setFormError(error as Error); } }}>
              {t("providers.editRaw")}
            </button>
          ) : (
            <div className="field">
              <span className="label-like" id="raw-label">
                {TOML_APPS.has(app) ? t("providers.rawTomlHint") : t("providers.raw")}
              </span>
              <CodeEditor value={raw} onChange={setRaw} language={editorLanguage} label={t("providers.raw")} />
              {TOML_APPS.has(app) ? <TomlPart raw={raw} onChange={setRaw} /> : null}
            </div>
          )}
        </div>
      ) : null}
      <ErrorNote error={formError ?? add.error ?? update.error} />
      <div className="dialog-actions">
        <button type="button" onClick={onDone}>
          {t("common.cancel")}
        </button>
        <button type="submit" className="primary" disabled={saving}>
          {saving ? t("common.saving") : t("common.save")}
        </button>
      </div>
    </form>
  );
}

/** The `config` text of a TOML tool, edited as TOML inside the raw settings. */
function TomlPart({ raw, onChange }: { raw: string; onChange: (raw: string) => void }) {
  const { t } = useTranslation();
  let parsed: Obj | null = null;
  try {
    parsed = JSON.parse(raw) as Obj;
  } catch {
    parsed = null;
  }
  if (!parsed || typeof parsed.config !== "string") return null;
  return (
    <>
      <span className="label-like">{t("providers.toml")}</span>
      <CodeEditor value={parsed.config} language="toml" label={t("providers.toml")} onChange={(text) => onChange(JSON.stringify({ ...parsed, config: text }, null, 2))} />
    </>
  );
}
