// The tools on this machine: each one's installed and latest version, every installation with a warning when
// there are several, install and update with the result, a terminal on a provider, the environment variables
// that would override what Quilvane writes, and the profiles of the tools that have them.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import i18n from "../../core/i18n";
import { AppTabs, Confirm, CoreText, Empty, ErrorNote, Field, OriginalText, Page, Section } from "../../components/ui";
import { APP_NAMES, ENV_APPS, TOOLS, type AppId } from "../../core/apps";
import { type BackupInfo, type CommandError, type ToolInstallationProbe, type ToolVersion, listen } from "../../core/ipc";
import type { Warning } from "../../core/generated/commands";
import { useAction, useCommand } from "../../core/query";
import { toldWords } from "../../core/told";

const PROFILE_SCOPES = ["claude", "claude-desktop", "codex"] as const;

/** A tool's name as the user knows it; the tool commands call Grok Build "grok". */
const toolName = (id: string) => APP_NAMES[(id === "grok" ? "grokbuild" : id) as AppId] ?? id;

export function ToolsPage() {
  const { t } = useTranslation();
  return (
    <Page title={t("nav.tools")}>
      <Versions />
      <Terminal />
      <EnvConflicts />
      <Profiles />
    </Page>
  );
}

/** The tools' names as the tool commands take them; those without an install of their own are passed over there. */
const INSTALL_NAMES = TOOLS.map((tool) => (tool.id === "grokbuild" ? "grok" : tool.id));

/** What this machine has, before the registries have said what is newest. */
function installedOnly(probe: ToolInstallationProbe): ToolVersion {
  const chosen = probe.installs.find((install) => install.is_path_default) ?? probe.installs[0];
  return { name: probe.tool, version: chosen?.version ?? null, latest_version: null, error: null, installed_but_broken: Boolean(chosen && !chosen.runnable), env_type: "", wsl_distro: null, latest_error: null };
}

/** Why a tool shows no version, in the window's words: one that is there but does not answer, with what it said under
 * Details; else one that is not there. */
function Absent({ tool }: { tool: ToolVersion }) {
  const { t } = useTranslation();
  if (tool.installed_but_broken) return tool.error ? <CoreText text={tool.error} fallback={t("tools.broken")} /> : <>{t("tools.broken")}</>;
  return <>{t("tools.notInstalled")}</>;
}

function Versions() {
  const { t } = useTranslation();
  // The installs are read on this machine and come quickly; the latest versions are asked of the registries
  // and may take a while, so the installed ones are shown first.
  const probes = useCommand("probe_tool_installations", { tools: INSTALL_NAMES });
  const versions = useCommand("get_tool_versions", {});
  const rows = versions.data ?? probes.data?.map(installedOnly);
  // Why the channels gave no latest version, told once for the list: without a network every tool says the same.
  const unreachedTools = versions.data?.filter((tool) => tool.latest_error) ?? [];
  const unreached = unreachedTools[0]?.latest_error;
  const unreachedTitle =
    unreachedTools.length === versions.data?.length
      ? t("tools.latestFailed")
      : t("tools.latestFailedOf", { tools: new Intl.ListFormat(i18n.language, { type: "conjunction" }).format(unreachedTools.map((tool) => toolName(tool.name))), count: unreachedTools.length });
  const action = useAction("run_tool_lifecycle_action", ["get_tool_versions", "probe_tool_installations"]);
  const [done, setDone] = useState<string | null>(null);
  // The script's output, a line at a time as it runs; kept after it ends until the next run.
  const [output, setOutput] = useState<{ stream: string; line: string }[]>([]);
  useEffect(() => listen("tool-lifecycle-output", (payload) => setOutput((lines) => [...lines, { stream: payload.stream, line: payload.line }])), []);
  const run = (tool: string, kind: "install" | "update") => {
    setDone(null);
    setOutput([]);
    action.mutate({ tools: [tool], action: kind }, { onSuccess: () => setDone(t(kind === "install" ? "tools.installed" : "tools.updated", { tool: toolName(tool) })) });
  };
  return (
    <Section title={t("tools.versions")}>
      <ErrorNote error={versions.error} title={t("tools.latestFailed")} retry={() => void versions.refetch()} />
      {unreached ? (
        <div className="note warn" role="status">
          <strong>{unreachedTitle}</strong>
          <span className="note-what">{toldWords(unreached)}</span>
          {unreached.detail ? <OriginalText text={unreached.detail} /> : null}
          <span>
            <button type="button" className="small" disabled={versions.isFetching} onClick={() => void versions.refetch()}>
              {t("common.retry")}
            </button>
          </span>
        </div>
      ) : null}
      <ErrorNote error={probes.error ?? action.error} />
      {done ? <p className="note ok">{done}</p> : null}
      {action.isPending ? <p className="note">{t("tools.running")}</p> : null}
      {output.length ? (
        <pre className="mono script-output" role="log" aria-label={t("tools.scriptOutput")}>
          {output.map((entry, index) => (
            <span key={index} className={entry.stream === "stderr" ? "warning" : undefined}>
              {entry.line}
              {"\n"}
            </span>
          ))}
        </pre>
      ) : null}
      {!rows && !versions.error && !probes.error ? (
        <p className="loading" role="status" aria-live="polite">
          {t("tools.lookingForTools")}
        </p>
      ) : null}
      <ul className="cards">
        {(rows ?? []).map((tool) => {
          const probe = probes.data?.find((entry) => entry.tool === tool.name);
          const behind = tool.version && tool.latest_version && tool.version !== tool.latest_version;
          return (
            <li key={tool.name} className="card">
              <div className="card-main">
                <div className="card-title">
                  <span className="provider-name">{toolName(tool.name)}</span>
                  {tool.version ? <span className="badge good">{tool.version}</span> : null}
                  {tool.installed_but_broken ? <span className="badge">{t("tools.broken")}</span> : null}
                </div>
                <div className="card-sub">
                  <span>{tool.version ? t("tools.installedVersion", { version: tool.version }) : <Absent tool={tool} />}</span>
                  <span>{versions.isPending ? t("tools.askingLatest") : tool.latest_version ? t("tools.latest", { version: tool.latest_version }) : tool.latest_error ? t("tools.latestUnreached") : t("tools.latestUnknown")}</span>
                </div>
                {probe?.is_conflict ? <span className="warning">{t("tools.conflict", { count: probe.installs.length })}</span> : null}
                {probe?.installs.map((install) => (
                  <span key={install.path} className="card-sub mono">
                    {install.path} · {install.source} · {install.version ?? (install.error ? <CoreText text={install.error} fallback={t("tools.broken")} /> : "—")}
                    {install.is_path_default ? ` · ${t("tools.pathDefault")}` : ""}
                  </span>
                ))}
              </div>
              <div className="card-actions">
                {tool.version && probe?.needs_confirmation ? (
                  // Several installations: the user sees which command updates which before it runs.
                  <Confirm
                    trigger={
                      <button type="button" className="small" disabled={action.isPending || !behind}>
                        {t("tools.update")}
                      </button>
                    }
                    title={t("tools.confirmUpdate", { tool: toolName(tool.name) })}
                    text={t("tools.confirmUpdateText", { count: probe.installs.length, command: probe.command })}
                    action={t("tools.update")}
                    onConfirm={() => run(tool.name, "update")}
                  />
                ) : tool.version ? (
                  <button type="button" className="small" onClick={() => run(tool.name, "update")} disabled={action.isPending || !behind}>
                    {t("tools.update")}
                  </button>
                ) : (
                  <button type="button" className="small primary" onClick={() => run(tool.name, "install")} disabled={action.isPending}>
                    {t("tools.install")}
                  </button>
                )}
              </div>
            </li>
          );
        })}
      </ul>
    </Section>
  );
}

function Terminal() {
  const { t } = useTranslation();
  const providers = useCommand("get_providers", { app: "claude" });
  const open = useAction("open_provider_terminal");
  const [provider, setProvider] = useState("");
  const [cwd, setCwd] = useState("");
  const list = Object.values(providers.data ?? {});
  return (
    <Section title={t("tools.terminal")}>
      <ErrorNote error={providers.error} />
      <ErrorNote error={open.error} title={t("tools.terminalFailed")} />
      <div className="row">
        <Field label={t("tools.provider")}>
          {(id) => (
            <select id={id} value={provider} onChange={(event) => setProvider(event.target.value)}>
              <option value="">—</option>
              {list.map((entry) => (
                <option key={entry.id} value={entry.id}>
                  {entry.name}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Field label={t("tools.folder")}>{(id) => <input id={id} value={cwd} onChange={(event) => setCwd(event.target.value)} />}</Field>
        <button type="button" className="primary" disabled={!provider || open.isPending} onClick={() => open.mutate({ app: "claude", providerId: provider, cwd: cwd || undefined })}>
          {t("tools.openTerminal")}
        </button>
      </div>
    </Section>
  );
}

function EnvConflicts() {
  const { t } = useTranslation();
  const [app, setApp] = useState<AppId>(ENV_APPS[0] ?? "claude");
  const conflicts = useCommand("check_env_conflicts", { app });
  const remove = useAction("delete_env_vars", ["check_env_conflicts", "get_shell_overrides"]);
  const restore = useAction("restore_env_backup", ["check_env_conflicts", "get_shell_overrides"]);
  const [backup, setBackup] = useState<BackupInfo | null>(null);
  const list = conflicts.data ?? [];
  return (
    <Section title={t("tools.env")}>
      <AppTabs apps={ENV_APPS} value={app} onChange={setApp} names={APP_NAMES} label={t("tools.env")} />
      <ErrorNote error={conflicts.error ?? remove.error ?? restore.error} />
      {backup ? (
        <p className="note ok">
          {t("tools.backedUp", { path: backup.backupPath })}{" "}
          <button type="button" className="ghost small" onClick={() => restore.mutate({ backupPath: backup.backupPath }, { onSuccess: () => setBackup(null) })}>
            {t("tools.restore")}
          </button>
        </p>
      ) : null}
      {conflicts.isSuccess && !list.length ? <Empty title={t("tools.noConflicts")} hint={t("tools.noConflictsHint")} /> : null}
      <ul className="cards">
        {list.map((conflict) => (
          <li key={`${conflict.sourcePath}:${conflict.varName}`} className="card">
            <div className="card-main">
              <span className="provider-name mono">{conflict.varName}</span>
              <span className="card-sub mono">{conflict.sourcePath}</span>
            </div>
            <div className="card-actions">
              <Confirm
                trigger={<button type="button" className="danger">{t("common.delete")}</button>}
                title={t("tools.deleteTitle", { name: conflict.varName })}
                text={t("tools.deleteText", { path: conflict.sourcePath })}
                action={t("common.delete")}
                onConfirm={() => remove.mutate({ conflicts: [conflict] }, { onSuccess: setBackup })}
              />
            </div>
          </li>
        ))}
      </ul>
    </Section>
  );
}

function Profiles() {
  const { t } = useTranslation();
  const profiles = useCommand("list_profiles");
  const refresh = ["list_profiles", "get_providers", "get_current_provider", "get_mcp_servers", "get_prompts"] as const;
  const create = useAction("create_profile", [...refresh]);
  const apply = useAction("apply_profile", [...refresh]);
  const rename = useAction("update_profile", [...refresh]);
  const remove = useAction("delete_profile", [...refresh]);
  const [scope, setScope] = useState<(typeof PROFILE_SCOPES)[number]>("claude");
  const [name, setName] = useState("");
  const [warnings, setWarnings] = useState<Warning[]>([]);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const current = profiles.data?.currentIds[scope === "claude-desktop" ? "claudeDesktop" : scope];
  const error = (profiles.error ?? create.error ?? apply.error ?? rename.error ?? remove.error) as CommandError | null;
  return (
    <Section title={t("tools.profiles")}>
      <div className="app-tabs" role="tablist" aria-label={t("tools.profiles")}>
        {PROFILE_SCOPES.map((name) => (
          <button key={name} type="button" role="tab" aria-selected={scope === name} className={scope === name ? "tab active" : "tab"} onClick={() => setScope(name)}>
            {APP_NAMES[name as AppId] ?? name}
          </button>
        ))}
      </div>
      <ErrorNote error={error} />
      {warnings.length ? (
        <ul className="note warn">
          {warnings.map((warning, index) => (
            <li key={index}>
              {toldWords(warning)}
              {warning.detail ? <OriginalText text={warning.detail} /> : null}
            </li>
          ))}
        </ul>
      ) : null}
      <div className="row">
        <Field label={t("tools.profileName")}>{(id) => <input id={id} value={name} onChange={(event) => setName(event.target.value)} />}</Field>
        <button type="button" className="primary" disabled={!name.trim() || create.isPending} onClick={() => create.mutate({ name, scope }, { onSuccess: () => setName("") })}>
          {t("tools.captureNow")}
        </button>
      </div>
      <ul className="cards">
        {(profiles.data?.profiles ?? []).map((profile) => (
          <li key={profile.id} className="card">
            <div className="card-main">
              {renaming?.id === profile.id ? (
                <input aria-label={t("tools.profileName")} value={renaming.name} onChange={(event) => setRenaming({ id: profile.id, name: event.target.value })} />
              ) : (
                <span className="provider-name">{profile.name}</span>
              )}
              {current === profile.id ? <span className="badge good">{t("providers.current")}</span> : null}
            </div>
            <div className="card-actions">
              <button type="button" onClick={() => apply.mutate({ id: profile.id, scope }, { onSuccess: setWarnings })} disabled={apply.isPending}>
                {t("tools.apply")}
              </button>
              {renaming?.id === profile.id ? (
                <button type="button" onClick={() => rename.mutate({ id: profile.id, name: renaming.name }, { onSuccess: () => setRenaming(null) })}>
                  {t("common.save")}
                </button>
              ) : (
                <button type="button" onClick={() => setRenaming({ id: profile.id, name: profile.name })}>
                  {t("tools.rename")}
                </button>
              )}
              <Confirm
                trigger={<button type="button" className="danger">{t("common.delete")}</button>}
                title={t("tools.deleteProfile", { name: profile.name })}
                text={t("tools.deleteProfileText")}
                action={t("common.delete")}
                onConfirm={() => remove.mutate({ id: profile.id })}
              />
            </div>
          </li>
        ))}
      </ul>
    </Section>
  );
}
