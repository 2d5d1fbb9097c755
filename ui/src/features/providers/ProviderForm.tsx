// Adding or editing a provider: name, address and key first; the rest a step further.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { jsonProblem } from "../../components/jsonProblems";
import { CodeEditor } from "../../components/LazyCodeEditor";
import { notify, notifyLeftUndone } from "../../components/notice";
import { tomlProblems } from "../../components/tomlProblems";
import { ErrorNote, Field, SecretInput, Toggle } from "../../components/ui";
import { accountKinds, among, API_FORMATS, APP_NAMES, isTakenOver, TAKEOVER_APPS, TOML_APPS, TOOLS, type AppId } from "../../core/apps";
import { call, CommandError, type Obj, type Provider, type ProviderSent, type UsageScript } from "../../core/ipc";
import { useAction, useCommand } from "../../core/query";
import { ModelPicker } from "../quota/ModelPicker";
import { UsageQueryEditor } from "../quota/UsageQueryEditor";
import { checkFields, formatRoute, needsProxy, toolFormat, type FieldProblem } from "./checks";
import { Endpoints } from "./Endpoints";
import { changedFields, newProviderId, readFields, useProviderFields, writeFields, type SimpleFields } from "./settingsShape";
import { limitProblems, limitTexts, SpendingLimitFields, withLimits } from "./SpendingLimits";

export function ProviderForm({ app, existing, onDone }: { app: AppId; existing?: Provider; onDone: () => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState(existing?.name ?? "");
  // Where the tool keeps the address, key and model is the core's to say; settings without a place for them
  // open as raw text.
  const [initialSettings] = useState<Obj[]>(() => [existing?.settingsConfig ?? {}]);
  const read = useProviderFields(app, initialSettings, [(existing?.meta as Obj | undefined) ?? null]);
  const [fields, setFields] = useState<SimpleFields>({ url: "", key: "", model: "" });
  // The fields as they were read: a write names only those the person changed since, and none before they
  // were read at all.
  const [readAs, setReadAs] = useState<SimpleFields | null>(null);
  // The settings the fields were read from: the provider's own, or the raw text last closed.
  const [base, setBase] = useState<Obj>(() => existing?.settingsConfig ?? {});
  const [raw, setRaw] = useState<string | null>(null);
  const [more, setMore] = useState(false);
  const [settled, setSettled] = useState(false);
  useEffect(() => {
    if (settled || !(read.isSuccess || read.isError)) return;
    setSettled(true);
    const found = read.data?.[0] ?? null;
    if (found) {
      const shown = { url: found.url, key: found.key, model: found.model };
      setFields(shown);
      setReadAs(shown);
      // The format the provider declares, wherever it declares it.
      if (found.format) setApiFormat(found.format);
    } else {
      setRaw(JSON.stringify(existing?.settingsConfig ?? (TOML_APPS.has(app) ? { config: "" } : {}), null, 2));
      setMore(true);
    }
  }, [settled, read.isSuccess, read.isError, read.data, existing, app]);
  const simple = settled && Boolean(read.data?.[0]);
  const [website, setWebsite] = useState(existing?.websiteUrl ?? "");
  const [notes, setNotes] = useState(existing?.notes ?? "");
  const [apiFormat, setApiFormat] = useState((existing?.meta?.apiFormat as string) ?? "");
  // Only the proxy fills in an account's token, for the accounts whose format it serves the tool in: a tool
  // offered none shows no account, and a binding it cannot use is dropped on save.
  const offeredKinds = accountKinds(app);
  const offersAccounts = offeredKinds.length > 0;
  const [chosenKind, setAccountKind] = useState(existing?.meta?.authBinding?.authProvider ?? "");
  const accountKind = offeredKinds.includes(chosenKind) ? chosenKind : "";
  const [accountId, setAccountId] = useState(existing?.meta?.authBinding?.accountId ?? "");
  // The accounts signed in for the chosen kind, to bind the provider to one of them (or to the default).
  const accounts = useCommand("auth_list_accounts", { authProvider: accountKind }, { enabled: Boolean(accountKind) });
  const [usageScript, setUsageScript] = useState<UsageScript | undefined>(existing?.meta?.usage_script as UsageScript | undefined);
  const [limits, setLimits] = useState(() => limitTexts(existing?.meta));
  const [limitsChecked, setLimitsChecked] = useState(false);
  // A new provider takes the tool's common snippet unless the person turns it off; an older one that never
  // said keeps the core's own choice until the toggle is touched.
  const snippet = useCommand("get_common_config_snippet", { appType: app });
  const hasSnippet = Boolean(snippet.data?.trim());
  const [commonChoice, setCommonChoice] = useState<boolean | null>(existing?.meta?.commonConfigEnabled ?? null);
  const commonConfig = commonChoice ?? (existing ? false : hasSnippet);
  const [problems, setProblems] = useState<Partial<Record<"name" | "url" | "key", FieldProblem>>>({});
  const formRef = useRef<HTMLFormElement>(null);
  // The window's own words for a mistake of the text; what the core refused, as it tells it.
  const [rawError, setRawError] = useState<string | CommandError | null>(null);
  const [formError, setFormError] = useState<Error | null>(null);
  // A provider's limits are read with it: what it cost is held against the ones saved.
  const add = useAction("add_provider", ["get_providers", "get_current_provider", "check_provider_limits", "get_shell_overrides"]);
  const update = useAction("update_provider", ["get_providers", "get_current_provider", "check_provider_limits", "get_shell_overrides"]);
  const saving = add.isPending || update.isPending;
  const id = existing?.id ?? "";

  /** The settings as the form holds them: the raw text where it was opened, else the fields. */
  async function settings(): Promise<Obj> {
    if (raw !== null) {
      const parsed = JSON.parse(raw) as unknown;
      if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) throw new Error(t("providers.rawNotObject"));
      return parsed as Obj;
    }
    if (!readAs) return base;
    // A key typed before an account was chosen is not the provider's: the account's token stands for it.
    const changed = changedFields(readAs, accountKind ? { ...fields, key: readAs.key } : fields);
    if (Object.keys(changed).length === 0) return base;
    return writeFields(app, base, changed, { id: id || name, name });
  }

  async function openRaw() {
    setRaw(JSON.stringify(await settings(), null, 2));
  }

  /** Back from the raw text to the simple fields, reading them out of the text. */
  async function closeRaw() {
    if (raw === null) return;
    try {
      const text = JSON.parse(raw) as Obj;
      const found = await readFields(app, text);
      if (!found) throw new Error(t("providers.noFieldsInRaw"));
      setFields(found);
      setReadAs(found);
      setBase(text);
      setRaw(null);
      setRawError(null);
    } catch (error) {
      setRawError(error instanceof CommandError ? error : (error as Error).message);
    }
  }

  async function save(event: React.FormEvent) {
    event.preventDefault();
    setFormError(null);
    setRawError(null);
    const official = existing?.category === "official";
    const checking = simple && raw === null && !official;
    const found = checkFields({ name, url: fields.url, key: fields.key }, { address: checking, key: checking && !accountKind });
    setProblems(found);
    const first = (["name", "url", "key"] as const).find((field) => found[field]);
    if (first) {
      const holder = formRef.current?.querySelector<HTMLElement>(`[data-field="${first}"]`);
      (holder?.matches("input") ? holder : holder?.querySelector("input"))?.focus();
      return;
    }
    // A limit that is not an amount is said where it was typed, with the options opened to it.
    setLimitsChecked(true);
    const wrongLimit = (["daily", "monthly"] as const).find((key) => limitProblems(limits)[key]);
    if (wrongLimit) {
      setMore(true);
      window.setTimeout(() => formRef.current?.querySelector<HTMLElement>(`[data-field="limit-${wrongLimit}"]`)?.focus());
      return;
    }
    let settingsConfig: Obj;
    try {
      settingsConfig = await settings();
    } catch (error) {
      if (raw !== null) setRawError((error as Error).message);
      else setFormError(error as Error);
      return;
    }
    // The tool's own text is checked here, where the person can mend it, with the place it fails at.
    const toml = TOML_APPS.has(app) && typeof settingsConfig.config === "string" ? tomlProblems(settingsConfig.config)[0] : undefined;
    if (toml) {
      const said = t("checks.tomlNotSaved", { place: toml.message });
      if (raw !== null) setRawError(said);
      else setFormError(new Error(said));
      return;
    }
    const meta = withLimits({ ...(existing?.meta ?? {}) }, limits);
    if (apiFormat) meta.apiFormat = apiFormat;
    else delete meta.apiFormat;
    if (accountKind) meta.authBinding = { source: "managed_account", authProvider: accountKind, ...(accountId ? { accountId } : {}) };
    else delete meta.authBinding;
    // Untouched, the choice is the core's: a new provider takes the snippet the tool has (even one that had not
    // loaded here yet), an older one keeps what it had.
    if (commonChoice !== null) meta.commonConfigEnabled = commonChoice;
    if (usageScript) meta.usage_script = usageScript;
    else delete meta.usage_script;
    const provider: ProviderSent = {
      ...(existing ?? {}),
      // A tool that keys its entries by name shows the id as the provider's name: a new one is keyed by the name
      // as typed, which the core refuses when another provider has it already.
      id: existing?.id ?? (TOOLS.find((tool) => tool.id === app)?.keyedByName ? name.trim() : newProviderId(name)),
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
      const currentBefore = existing ? null : await call("get_current_provider", { app }).catch(() => null);
      const warnings = existing ? (await update.mutateAsync({ app, provider, originalId: existing.id })).warnings : (await add.mutateAsync({ app, provider }), []);
      // The first provider of a tool becomes its current one, and the tool's file is written for it: that is said.
      const madeCurrent = !existing && !currentBefore && (await call("get_current_provider", { app }).catch(() => null)) === provider.id;
      notify(t(existing ? "feedback.saved" : madeCurrent ? "feedback.addedCurrent" : "feedback.added", { name: provider.name, app: APP_NAMES[app] }));
      notifyLeftUndone(warnings);
      onDone();
    } catch {
      // The error is shown below; what was typed stays in the form.
    }
  }

  const editorLanguage = "json";
  const problem = (field: "name" | "url" | "key") => (problems[field] ? t(`checks.${problems[field]}`) : null);
  const proxyOnly = needsProxy(app, apiFormat);
  const refused = formatRoute(app, apiFormat) === "none";
  return (
    <form ref={formRef} className="form" onSubmit={save} noValidate aria-label={existing ? t("providers.edit") : t("providers.add")}>
      <Field label={t("providers.name")} error={problem("name")}>
        {(fid, described) => <input id={fid} data-field="name" value={name} aria-invalid={described ? true : undefined} aria-describedby={described} onChange={(e) => setName(e.target.value)} autoFocus />}
      </Field>
      {simple && raw === null ? (
        <>
          <Field label={t("providers.url")} error={problem("url")}>
            {(fid, described) => <input id={fid} data-field="url" value={fields.url} placeholder="https://" aria-invalid={described ? true : undefined} aria-describedby={described} onChange={(e) => setFields({ ...fields, url: e.target.value })} />}
          </Field>
          {/* Bound to an account, the provider's key is the account's token, which the proxy fills in. */}
          {accountKind ? null : (
            <Field label={t("providers.key")} error={problem("key")}>
              {(fid, described) => (
                <span data-field="key" className="secret-wrap">
                  <SecretInput id={fid} value={fields.key} describedBy={described} onChange={(key) => setFields({ ...fields, key })} />
                </span>
              )}
            </Field>
          )}
        </>
      ) : null}
      <button type="button" className="disclosure" aria-expanded={more} onClick={() => setMore(!more)}>
        {more ? "▾" : "▸"} {t("providers.more")}
      </button>
      {more ? (
        <div className="more">
          {simple && raw === null ? (
            <div className="row model-row">
              <Field label={t("providers.model")}>{(fid) => <input id={fid} value={fields.model} onChange={(e) => setFields({ ...fields, model: e.target.value })} />}</Field>
              <ModelPicker baseUrl={fields.url} apiKey={fields.key} apiFormat={apiFormat || undefined} onPick={(model) => setFields({ ...fields, model })} />
            </div>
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
            {offersAccounts ? (
              <Field label={t("providers.account")}>
                {(fid) => (
                  <select id={fid} value={accountKind} onChange={(e) => setAccountKind(e.target.value)}>
                    <option value="">{t("providers.accountNone")}</option>
                    {offeredKinds.map((kind) => (
                      <option key={kind} value={kind}>
                        {t(`accounts.kind.${kind}`)}
                      </option>
                    ))}
                  </select>
                )}
              </Field>
            ) : null}
            {accountKind ? (
              <Field label={t("providers.accountId")}>
                {(fid) => (
                  <select id={fid} value={accountId} onChange={(e) => setAccountId(e.target.value)}>
                    <option value="">{t("providers.accountDefault")}</option>
                    {(accounts.data ?? []).map((account) => (
                      <option key={account.id} value={account.id}>
                        {account.login || account.id}
                        {account.is_default ? ` (${t("providers.accountIsDefault")})` : ""}
                      </option>
                    ))}
                    {/* A binding to an account no longer signed in stays as it is until another is chosen. */}
                    {accountId && accounts.isSuccess && !accounts.data.some((account) => account.id === accountId) ? <option value={accountId}>{t("providers.accountGone", { id: accountId })}</option> : null}
                  </select>
                )}
              </Field>
            ) : null}
            {accountKind && accounts.isSuccess && !accounts.data.length ? <p className="hint">{t("providers.accountNoneSignedIn")}</p> : null}
            <ErrorNote error={accounts.error} />
          </div>
          {refused ? <FormatRefused app={app} format={apiFormat} /> : null}
          <div className="row">
            <Field label={t("providers.website")}>{(fid) => <input id={fid} value={website} onChange={(e) => setWebsite(e.target.value)} />}</Field>
            <Field label={t("providers.notes")}>{(fid) => <input id={fid} value={notes} onChange={(e) => setNotes(e.target.value)} />}</Field>
          </div>
          <Toggle checked={commonConfig} onChange={setCommonChoice} label={t("providers.commonConfig")} />
          {hasSnippet ? (
            <div className="snippet-preview">
              <span className="label-like">{commonConfig ? t("checks.snippetAdds") : t("checks.snippetLeftOut")}</span>
              {/* It may scroll: reachable from the keyboard, and named for a screen reader. */}
              <pre className="mono" tabIndex={0} aria-label={t("providers.snippetPreview")}>
                {snippet.data}
              </pre>
            </div>
          ) : null}
          {existing ? <Endpoints app={app} providerId={existing.id} /> : <p className="hint">{t("providers.endpointsAfterSave")}</p>}
          <SpendingLimitFields app={app} providerId={existing?.id} value={limits} onChange={setLimits} problems={limitsChecked ? limitProblems(limits) : {}} />
          <UsageQueryEditor app={app} providerId={existing?.id} value={usageScript} onChange={setUsageScript} />
          {raw === null ? (
            <button type="button" onClick={() => void openRaw().catch((error: Error) => setFormError(error))}>
              {t("providers.editRaw")}
            </button>
          ) : (
            <div className="field">
              <span className="label-like" id="raw-label">
                {TOML_APPS.has(app) ? t("providers.rawTomlHint") : t("providers.raw")}
              </span>
              <CodeEditor value={raw} onChange={setRaw} language={editorLanguage} label={t("providers.raw")} />
              {rawError instanceof CommandError ? <ErrorNote error={rawError} /> : rawError ? (
                <small className="field-error" role="alert">
                  {rawPlace(rawError, raw, t)}
                </small>
              ) : null}
              {TOML_APPS.has(app) ? <TomlPart raw={raw} onChange={setRaw} /> : null}
              {simple ? (
                <button type="button" onClick={() => void closeRaw()}>
                  {t("checks.backToFields")}
                </button>
              ) : null}
            </div>
          )}
        </div>
      ) : null}
      {proxyOnly ? <FormatHint app={app} format={apiFormat} /> : null}
      {!more && refused ? <FormatRefused app={app} format={apiFormat} /> : null}
      <ErrorNote error={formError ?? add.error ?? update.error} title={t("feedback.saveFailed")} />
      <div className="dialog-actions sticky-actions">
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

/** A mistake of the raw text with its line and column. */
function rawPlace(message: string, raw: string, t: TFunction): string {
  const found = jsonProblem(raw);
  if (!found) return message;
  return t("checks.rawAt", { line: found.line, column: found.column, message: found.message });
}

/** The provider speaks another format than its tool: only the proxy reaches it, so say so and offer the takeover. */
export function FormatHint({ app, format }: { app: AppId; format: string }) {
  const { t } = useTranslation();
  const status = useCommand("get_proxy_takeover_status");
  const takeOver = useAction("set_proxy_takeover_for_app", ["get_proxy_takeover_status", "get_proxy_status"]);
  const taken = isTakenOver(status.data, app);
  return (
    <div className="note warn">
      <span>{t("checks.formatNeedsProxy", { app: APP_NAMES[app], own: formatName(toolFormat(app)), format: formatName(format) })}</span>
      {taken ? (
        <span>{t("checks.formatTaken", { app: APP_NAMES[app] })}</span>
      ) : among(TAKEOVER_APPS, app) ? (
        <button
          type="button"
          className="small"
          disabled={takeOver.isPending}
          onClick={() =>
            // The note goes once the takeover is on, so the notice must not depend on it staying mounted.
            void call("get_proxy_status", {})
              .then((now) => now.running, () => true)
              .then((wasRunning) =>
                takeOver.mutateAsync({ appType: app, enabled: true }).then(
                  ({ warnings }) => {
                    notify(t(wasRunning ? "feedback.takenOver" : "feedback.takenOverStarted", { app: APP_NAMES[app] }));
                    notifyLeftUndone(warnings);
                  },
                  () => undefined,
                ),
              )
          }
        >
          {t("checks.takeOver", { app: APP_NAMES[app] })}
        </button>
      ) : null}
      <ErrorNote error={takeOver.error} />
    </div>
  );
}

const formatName = (id: string | null) => API_FORMATS.find((entry) => entry.id === id)?.name ?? id ?? "";

/** Nothing converts the tool's format to the provider's: the tool cannot reach it, and a switch is refused. */
function FormatRefused({ app, format }: { app: AppId; format: string }) {
  const { t } = useTranslation();
  return (
    <p className="note error" role="alert">
      {t("checks.formatUnreachable", { app: APP_NAMES[app], own: formatName(toolFormat(app)), format: formatName(format) })}
    </p>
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
