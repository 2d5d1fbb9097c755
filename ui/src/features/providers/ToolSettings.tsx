// What a tool has beyond its provider list: the common snippet every provider shares, and the settings of
// OpenClaw, the OpenCode plugins and Claude Desktop that the core has commands for.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { notify, notifyLeftUndone } from "../../components/notice";
import { CodeEditor } from "../../components/LazyCodeEditor";
import { ErrorNote, Field, Loading, MaskedText, Section, Warnings } from "../../components/ui";
import { useUnsaved } from "../../components/unsaved";
import { APP_NAMES, TOML_APPS, type AppId } from "../../core/apps";
import { call, type Obj, type Warning } from "../../core/ipc";
import { useAction, useCommand } from "../../core/query";
import { useQueryClient } from "@tanstack/react-query";
import { desktopState } from "./desktopStatus";
import { dateTime } from "../../core/dates";

export function ToolSettings({ app }: { app: AppId }) {
  return (
    <>
      <CommonSnippet app={app} />
      {app === "openclaw" ? <OpenClawSettings /> : null}
      {app === "opencode" ? <OpenCodePlugins /> : null}
      {app === "opencode" ? <OpenCodeModels /> : null}
      {app === "claude-desktop" ? <ClaudeDesktopStatus /> : null}
      {app === "claude" ? <ClaudeConfigStatus /> : null}
      {app === "hermes" ? <HermesModelAndProviders /> : null}
    </>
  );
}

function CommonSnippet({ app }: { app: AppId }) {
  const { t } = useTranslation();
  const snippet = useCommand("get_common_config_snippet", { appType: app });
  const save = useAction("set_common_config_snippet", ["get_common_config_snippet"]);
  const [text, setText] = useState<string | null>(null);
  // What the core holds as far as this editor knows: the text read, then each text saved.
  const [held, setHeld] = useState<string | null>(null);
  useEffect(() => {
    if (snippet.isSuccess && text === null) {
      setText(snippet.data ?? "");
      setHeld(snippet.data ?? "");
    }
  }, [snippet.isSuccess, snippet.data, text]);
  useUnsaved(text !== held, t("tool.unsavedSnippet", { app: APP_NAMES[app] }));
  return (
    <Section title={t("tool.snippet", { app: APP_NAMES[app] })}>
      <p className="hint">{t("tool.snippetAbout")}</p>
      <ErrorNote error={snippet.error} />
      {snippet.isPending ? <Loading /> : null}
      {text !== null ? (
        <>
          <CodeEditor value={text} onChange={setText} language={TOML_APPS.has(app) ? "toml" : "json"} label={t("tool.snippet", { app: APP_NAMES[app] })} />
          <div className="row end">
            <button type="button" className="primary" disabled={save.isPending} onClick={() => save.mutate({ appType: app, snippet: text }, { onSuccess: ({ warnings }) => { setHeld(text); notify(t("common.saved")); notifyLeftUndone(warnings); } })}>
              {t("common.save")}
            </button>
          </div>
        </>
      ) : null}
      <ErrorNote error={save.error} />
    </Section>
  );
}

const list = (text: string) => text.split(",").map((item) => item.trim()).filter(Boolean);

function OpenClawSettings() {
  const { t } = useTranslation();
  const model = useCommand("get_openclaw_default_model");
  const tools = useCommand("get_openclaw_tools");
  const saveModel = useAction("set_openclaw_default_model", ["get_openclaw_default_model"]);
  const saveTools = useAction("set_openclaw_tools", ["get_openclaw_tools"]);
  const [primary, setPrimary] = useState<string | null>(null);
  const [fallbacks, setFallbacks] = useState("");
  const [profile, setProfile] = useState<string | null>(null);
  const [allow, setAllow] = useState("");
  const [deny, setDeny] = useState("");
  useEffect(() => {
    if (model.isSuccess && primary === null) {
      setPrimary(model.data?.primary ?? "");
      setFallbacks((model.data?.fallbacks ?? []).join(", "));
    }
  }, [model.isSuccess, model.data, primary]);
  useEffect(() => {
    if (tools.isSuccess && profile === null) {
      setProfile(tools.data?.profile ?? "");
      setAllow((tools.data?.allow ?? []).join(", "));
      setDeny((tools.data?.deny ?? []).join(", "));
    }
  }, [tools.isSuccess, tools.data, profile]);
  const warnings = [...(saveModel.data?.warnings ?? []), ...(saveTools.data?.warnings ?? [])];
  return (
    <Section title={t("tool.openclaw")}>
      <ErrorNote error={model.error ?? tools.error} />
      <div className="row">
        <Field label={t("tool.primaryModel")}>{(id) => <input id={id} value={primary ?? ""} onChange={(e) => setPrimary(e.target.value)} />}</Field>
        <Field label={t("tool.fallbacks")}>{(id) => <input id={id} value={fallbacks} onChange={(e) => setFallbacks(e.target.value)} />}</Field>
        <button type="button" onClick={() => saveModel.mutate({ model: { primary: primary ?? "", fallbacks: list(fallbacks) } })}>
          {t("common.save")}
        </button>
      </div>
      <div className="row">
        <Field label={t("tool.toolProfile")}>{(id) => <input id={id} value={profile ?? ""} onChange={(e) => setProfile(e.target.value)} />}</Field>
        <Field label={t("tool.allow")}>{(id) => <input id={id} value={allow} onChange={(e) => setAllow(e.target.value)} />}</Field>
        <Field label={t("tool.deny")}>{(id) => <input id={id} value={deny} onChange={(e) => setDeny(e.target.value)} />}</Field>
        <button type="button" onClick={() => saveTools.mutate({ tools: { profile: profile ?? "", allow: list(allow), deny: list(deny) } })}>
          {t("common.save")}
        </button>
      </div>
      <ErrorNote error={saveModel.error ?? saveTools.error} />
      <JsonSetting title={t("tool.openclawEnv")} get="get_openclaw_env" save={(value) => call("set_openclaw_env", { env: value })} />
      <JsonSetting title={t("tool.openclawAgents")} get="get_openclaw_agents_defaults" save={(value) => call("set_openclaw_agents_defaults", { defaults: value })} />
      <JsonSetting title={t("tool.openclawCatalog")} get="get_openclaw_model_catalog" save={(value) => call("set_openclaw_model_catalog", { catalog: value as Record<string, { alias?: string }> })} />
      <Warnings warnings={warnings} />
    </Section>
  );
}

/** One section of OpenClaw's file, edited as JSON. */
function JsonSetting({ title, get, save }: { title: string; get: "get_openclaw_env" | "get_openclaw_agents_defaults" | "get_openclaw_model_catalog"; save: (value: Obj) => Promise<{ warnings?: Warning[] }> }) {
  const { t } = useTranslation();
  const client = useQueryClient();
  const value = useCommand(get);
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<Error | null>(null);
  const [warnings, setWarnings] = useState<Warning[] | null>(null);
  useEffect(() => {
    if (value.isSuccess && text === null) setText(JSON.stringify(value.data ?? {}, null, 2));
  }, [value.isSuccess, value.data, text]);
  async function submit() {
    setError(null);
    try {
      const parsed = JSON.parse(text ?? "{}") as unknown;
      if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) throw new Error(t("providers.rawNotObject"));
      const result = await save(parsed as Obj);
      setWarnings(result?.warnings ?? []);
      await client.invalidateQueries({ queryKey: [get] });
    } catch (failure) {
      setError(failure as Error);
    }
  }
  return (
    <fieldset className="group">
      <legend>{title}</legend>
      <ErrorNote error={value.error ?? error} />
      {text !== null ? (
        <>
          <CodeEditor value={text} onChange={setText} language="json" label={title} />
          <div className="row end">
            {warnings && !warnings.length ? <span role="status" className="hint">{t("common.saved")}</span> : null}
            <button type="button" onClick={submit}>
              {t("common.save")}
            </button>
          </div>
        </>
      ) : null}
      <Warnings warnings={warnings ?? undefined} />
    </fieldset>
  );
}

function OpenCodePlugins() {
  const { t } = useTranslation();
  const current = useCommand("get_current_omo_provider_id");
  const slim = useCommand("get_current_omo_slim_provider_id");
  const disable = useAction("disable_current_omo", ["get_current_omo_provider_id"]);
  const disableSlim = useAction("disable_current_omo_slim", ["get_current_omo_slim_provider_id"]);
  const importLive = useAction("import_opencode_providers_from_live", ["get_providers"]);
  return (
    <Section title={t("tool.opencode")}>
      <ErrorNote error={current.error ?? slim.error ?? disable.error ?? disableSlim.error ?? importLive.error} />
      <div className="row tight">
        <span className="grow">
          {t("tool.omoCurrent")}: <strong>{current.data || t("tool.none")}</strong>
        </span>
        <button type="button" className="small" disabled={!current.data} aria-describedby={current.data ? undefined : "omo-nothing"} onClick={() => disable.mutate({})}>
          {t("tool.omoDisable")}
        </button>
      </div>
      <div className="row tight">
        <span className="grow">
          {t("tool.omoSlimCurrent")}: <strong>{slim.data || t("tool.none")}</strong>
        </span>
        <button type="button" className="small" disabled={!slim.data} aria-describedby={slim.data ? undefined : "omo-nothing"} onClick={() => disableSlim.mutate({})}>
          {t("tool.omoDisable")}
        </button>
      </div>
      {!current.data || !slim.data ? (
        <p className="hint" id="omo-nothing">
          {t("tool.omoNothingToDisable")}
        </p>
      ) : null}
      <div className="row">
        <button type="button" onClick={() => importLive.mutate({}, { onSuccess: (count) => notify(t("tool.imported", { count })) })}>
          {t("tool.importLive")}
        </button>
      </div>
    </Section>
  );
}

/** Every member name at any depth of a record. */
function memberNames(value: unknown, into: Set<string> = new Set()): Set<string> {
  if (Array.isArray(value)) value.forEach((item) => memberNames(item, into));
  else if (value && typeof value === "object") {
    for (const [key, item] of Object.entries(value)) {
      into.add(key);
      memberNames(item, into);
    }
  }
  return into;
}

/** A record read from a tool's files, a fact a line. The members the core names as secrets are masked; until
 * it has, every text is. */
function Facts({ value, label }: { value: Obj; label: string }) {
  const names = [...memberNames(value)].sort();
  const named = useCommand("secret_member_names", { names });
  const secret = (key: string) => !named.data || named.data.includes(key);
  return (
    <dl className="facts" aria-label={label}>
      {Object.entries(value).map(([key, item]) => (
        <div key={key}>
          <dt>{key}</dt>
          <dd className="mono">{secret(key) && typeof item === "string" && item ? <MaskedText value={item} owner={key} /> : item === null || item === undefined ? "—" : typeof item === "object" ? JSON.stringify(item, (inner, value) => (inner !== "" && secret(inner) && typeof value === "string" && value ? "••••••••" : value)) : String(item)}</dd>
        </div>
      ))}
    </dl>
  );
}

/** Whether Claude Code's settings file is there, and where. */
function ClaudeConfigStatus() {
  const { t } = useTranslation();
  const status = useCommand("get_claude_config_status");
  return (
    <Section title={t("tool.configStatus", { app: APP_NAMES.claude })}>
      <ErrorNote error={status.error} />
      {status.data ? (
        <p className={status.data.exists ? "note good" : "note warn"} role="status">
          {t(status.data.exists ? "tool.configFound" : "tool.configMissing", { path: status.data.path })}
        </p>
      ) : null}
    </Section>
  );
}

/** The models OpenCode's providers name in its own file. */
function OpenCodeModels() {
  const { t } = useTranslation();
  const models = useCommand("get_opencode_models");
  const list = models.data ?? [];
  return (
    <Section title={t("tool.opencodeModels")}>
      <ErrorNote error={models.error} title={t("tool.opencodeModelsFailed")} retry={() => void models.refetch()} />
      {models.isPending ? <Loading /> : null}
      {models.isSuccess && !list.length ? <p className="hint">{t("tool.opencodeNoModels")}</p> : null}
      {list.length ? (
        <ul className="chips" aria-label={t("tool.opencodeModels")}>
          {list.map((model) => (
            <li key={`${model.providerId}/${model.modelId}`} className="badge mono">
              {model.providerId}/{model.modelId}
            </li>
          ))}
        </ul>
      ) : null}
      <OmoFile title={t("tool.omoFile")} get="read_omo_local_file" />
      <OmoFile title={t("tool.omoSlimFile")} get="read_omo_slim_local_file" />
    </Section>
  );
}

/** One OpenCode plugin's own file: where it is, when it changed, and what it sets. */
function OmoFile({ title, get }: { title: string; get: "read_omo_local_file" | "read_omo_slim_local_file" }) {
  const { t } = useTranslation();
  const file = useCommand(get);
  // No file yet is the plugin's usual state until one of its providers is switched to, not a failure.
  const missing = file.error?.kind === "omo_config_not_found";
  return (
    <fieldset className="group">
      <legend>{title}</legend>
      {missing ? <p className="hint">{t("tool.omoNoFile")}</p> : <ErrorNote error={file.error} title={t("tool.omoFileFailed")} />}
      {file.data ? (
        <>
          <p className="hint mono">
            {file.data.filePath}
            {file.data.lastModified ? ` · ${dateTime(file.data.lastModified)}` : ""}
          </p>
          <Facts label={title} value={{ agents: file.data.agents, categories: file.data.categories, ...(file.data.otherFields ?? {}) } as Obj} />
        </>
      ) : null}
    </fieldset>
  );
}

// What the core's reader of Hermes's file adds to an entry to find it again: not what the file says.
const BOOKKEEPING = new Set(["provider_key", "_qvl_source"]);

/** An entry of Hermes's file as the file has it, without the reader's own markers. */
export function withoutBookkeeping(entry: Obj): Obj {
  return Object.fromEntries(Object.entries(entry).filter(([key]) => !BOOKKEEPING.has(key)));
}

/** Hermes's model section and the providers its config.yaml defines, which can be brought in as providers. */
function HermesModelAndProviders() {
  const { t } = useTranslation();
  const model = useCommand("get_hermes_model_config");
  const ids = useCommand("get_hermes_live_provider_ids");
  const importLive = useAction("import_hermes_providers_from_live", ["get_providers", "get_hermes_live_provider_ids"]);
  const [shown, setShown] = useState<string | null>(null);
  const provider = useCommand("get_hermes_live_provider", { providerId: shown ?? "" }, { enabled: shown !== null });
  return (
    <Section
      title={t("tool.hermes")}
      actions={
        <button type="button" disabled={importLive.isPending} onClick={() => importLive.mutate({}, { onSuccess: (count) => notify(t("tool.imported", { count })) })}>
          {t("tool.importHermes")}
        </button>
      }
    >
      <ErrorNote error={model.error ?? ids.error ?? importLive.error} />
      <fieldset className="group">
        <legend>{t("tool.hermesModel")}</legend>
        {model.isSuccess && !model.data ? <p className="hint">{t("tool.hermesNoModel")}</p> : null}
        {model.data ? <Facts label={t("tool.hermesModel")} value={model.data} /> : null}
      </fieldset>
      <fieldset className="group">
        <legend>{t("tool.hermesProviders")}</legend>
        {ids.isSuccess && !ids.data.length ? <p className="hint">{t("tool.hermesNoProviders")}</p> : null}
        <ul className="plain-list">
          {(ids.data ?? []).map((id) => (
            <li key={id}>
              <button type="button" className="ghost small" aria-expanded={shown === id} onClick={() => setShown(shown === id ? null : id)}>
                {id}
              </button>
              {shown === id ? (
                <>
                  <ErrorNote error={provider.error} />
                  {provider.data ? <Facts label={id} value={withoutBookkeeping(provider.data)} /> : provider.isSuccess ? <p className="hint">{t("tool.none")}</p> : null}
                </>
              ) : null}
            </li>
          ))}
        </ul>
      </fieldset>
    </Section>
  );
}

function ClaudeDesktopStatus() {
  const { t } = useTranslation();
  const status = useCommand("get_claude_desktop_status");
  return (
    <Section title={t("tool.claudeDesktop")}>
      <ErrorNote error={status.error} />
      {status.data ? (
        <>
          <p className={desktopState(status.data) === "ready" ? "note good" : "note warn"} role="status">
            {t(`desktop.${desktopState(status.data)}`)}
          </p>
          <details className="raw-details">
            <summary>{t("chart.details")}</summary>
            <dl className="facts">
              {Object.entries(status.data).map(([key, value]) => (
                <div key={key}>
                  <dt>{key}</dt>
                  <dd className="mono">{value === null || value === undefined ? "—" : typeof value === "object" ? JSON.stringify(value) : String(value)}</dd>
                </div>
              ))}
            </dl>
          </details>
        </>
      ) : null}
    </Section>
  );
}
