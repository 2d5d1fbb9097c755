// Skills: one copy of each in Quilvane's store, turned on per tool; found in repositories, the public
// directory, ZIP files or the tools' own folders; backed up before anything of them is removed.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Confirm, CoreText, Empty, ErrorNote, Field, Loading, Page, Section, Toggle } from "../../components/ui";
import { among, APP_NAMES, SKILL_APPS, useShownApps, type AppId } from "../../core/apps";
import type { AppSettings, DiscoverableSkill, InstalledSkill, SkillApps } from "../../core/ipc";
import { call } from "../../core/ipc";
import { useAction, useCommand, useSaveShown } from "../../core/query";
import { toldList } from "../../core/told";
import { notify } from "../../components/notice";
import { dateTime } from "../../core/dates";
import { CardItem } from "../../components/roving";

const INSTALLED = ["get_installed_skills", "scan_unmanaged_skills", "get_skill_backups", "check_skill_updates"] as const;

export function SkillsPage() {
  const { t } = useTranslation();
  const [target, setTarget] = useState<AppId>("claude");
  const shownApps = useShownApps(SKILL_APPS);
  const installed = useCommand("get_installed_skills");
  const updates = useCommand("check_skill_updates", undefined, { enabled: false });
  const migration = useCommand("get_skills_migration_result");
  const fromZip = useAction("install_skills_from_zip", [...INSTALLED]);
  const [zipError, setZipError] = useState<Error | null>(null);

  async function installZip() {
    setZipError(null);
    try {
      const file = await call("pick_zip_file", { title: t("skills.zipChooser") });
      if (file) fromZip.mutate({ filePath: file, currentApp: target });
    } catch (error) {
      setZipError(error as Error);
    }
  }

  return (
    <Page
      title={t("nav.skills")}
      actions={
        <>
          <Field label={t("skills.installFor")}>
            {(id) => (
              <select id={id} value={target} onChange={(e) => setTarget(e.target.value as AppId)}>
                {shownApps.map((app) => (
                  <option key={app} value={app}>
                    {APP_NAMES[app]}
                  </option>
                ))}
              </select>
            )}
          </Field>
          <button type="button" onClick={() => void updates.refetch()} disabled={updates.isFetching}>
            {updates.isFetching ? t("skills.checking") : t("skills.checkUpdates")}
          </button>
          <button type="button" className="primary" onClick={() => void installZip()} disabled={fromZip.isPending}>
            {t("skills.installZip")}
          </button>
        </>
      }
    >
      {migration.data ? (
        <p role="status" className={migration.data.error ? "note warn" : "hint"}>
          {migration.data.error ? <CoreText text={migration.data.error} fallback={t("skills.migrationFailed")} /> : t("skills.migrated", { count: migration.data.count })}
        </p>
      ) : null}
      <ErrorNote error={installed.error ?? fromZip.error ?? zipError ?? updates.error} />
      {fromZip.isSuccess ? <p role="status" className="hint">{t("skills.zipInstalled", { count: fromZip.data.length })}</p> : null}
      <InstalledList skills={installed.data} pending={installed.isPending} waiting={new Set((updates.data ?? []).map((u) => u.id))} onUpdated={() => void updates.refetch()} />
      <Discover target={target} installed={new Set((installed.data ?? []).map((skill) => skill.directory))} />
      <Unmanaged />
      <Repositories />
      <Backups target={target} />
      <Storage />
    </Page>
  );
}

function origin(skill: InstalledSkill, local: string) {
  return skill.repoOwner && skill.repoName ? `${skill.repoOwner}/${skill.repoName}${skill.repoBranch ? `@${skill.repoBranch}` : ""}` : local;
}

function InstalledList({ skills, pending, waiting, onUpdated }: { skills?: InstalledSkill[]; pending: boolean; waiting: Set<string>; onUpdated: () => void }) {
  const { t } = useTranslation();
  const shownApps = useShownApps(SKILL_APPS);
  const toggle = useAction("toggle_skill_app", ["get_installed_skills"]);
  const uninstall = useAction("uninstall_skill_unified", [...INSTALLED]);
  const update = useAction("update_skill", [...INSTALLED]);
  return (
    <Section title={t("skills.installed")}>
      <ErrorNote error={toggle.error ?? uninstall.error ?? update.error} />
      {uninstall.data?.backupPath ? <p role="status" className="hint">{t("skills.uninstalled", { path: uninstall.data.backupPath })}</p> : null}
      {uninstall.data?.warnings?.length ? <p className="warning">{t("common.doneWithWarnings", { warnings: toldList(uninstall.data.warnings) })}</p> : null}
      {pending ? <Loading /> : null}
      {skills && !skills.length ? <Empty title={t("skills.empty")} hint={t("skills.emptyHint")} /> : null}
      {skills?.length ? (
        <ul className="cards" aria-label={t("skills.installed")}>
          {skills.map((skill) => (
            <CardItem key={skill.id} className="card">
              <div className="card-main">
                <div className="card-title">
                  <span className="provider-name">{skill.name}</span>
                  <span className="badge">{origin(skill, t("skills.local"))}</span>
                  {waiting.has(skill.id) ? <span className="badge accent">{t("skills.updateWaiting")}</span> : null}
                </div>
                {skill.description ? <div className="card-sub">{skill.description}</div> : null}
                <div className="card-sub mono">{skill.directory}</div>
                <div className="toggle-row" role="group" aria-label={t("skills.toolsFor", { name: skill.name })}>
                  {shownApps.map((app) => (
                    <Toggle key={app} checked={Boolean(skill.apps[app as keyof SkillApps])} label={APP_NAMES[app]} name={t("a11y.toolFor", { tool: APP_NAMES[app], name: skill.name })} busy={toggle.isPending} onChange={(enabled) => toggle.mutate({ id: skill.id, app, enabled })} />
                  ))}
                </div>
              </div>
              <div className="card-actions">
                {waiting.has(skill.id) ? (
                  <button type="button" className="small" disabled={update.isPending} onClick={() => update.mutate({ id: skill.id }, { onSuccess: onUpdated })}>
                    {t("skills.update")}
                  </button>
                ) : null}
                <Confirm
                  title={t("skills.uninstallTitle", { name: skill.name })}
                  text={t("skills.uninstallText")}
                  action={t("skills.uninstall")}
                  onConfirm={() => uninstall.mutate({ id: skill.id })}
                />
              </div>
            </CardItem>
          ))}
        </ul>
      ) : null}
    </Section>
  );
}

function Discover({ target, installed }: { target: AppId; installed: Set<string> }) {
  const { t } = useTranslation();
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<DiscoverableSkill[] | null>(null);
  const [error, setError] = useState<Error | null>(null);
  const [busy, setBusy] = useState(false);
  const [searched, setSearched] = useState(false);
  const install = useAction("install_skill_unified", [...INSTALLED]);

  async function run(search: boolean) {
    setBusy(true);
    setError(null);
    setResults(null);
    setSearched(search);
    try {
      if (search) {
        const found = await call("search_skills_sh", { query, limit: 20, offset: 0 });
        setResults(found.skills.map((item) => ({ key: item.key, name: item.name, description: t("skills.installs", { count: item.installs }), directory: item.directory, readmeUrl: item.readmeUrl, repoOwner: item.repoOwner, repoName: item.repoName, repoBranch: item.repoBranch })));
      } else {
        setResults(await call("discover_available_skills", {}));
      }
    } catch (caught) {
      setError(caught as Error);
    } finally {
      setBusy(false);
    }
  }

  return (
    <Section
      title={t("skills.discover")}
      actions={
        <form
          className="row tight"
          onSubmit={(event) => {
            event.preventDefault();
            void run(Boolean(query.trim()));
          }}
        >
          <input className="skills-search" aria-label={t("skills.search")} placeholder={t("skills.search")} value={query} onChange={(e) => setQuery(e.target.value)} />
          <button type="submit" disabled={busy}>
            {busy ? t("skills.searching") : query.trim() ? t("skills.searchDirectory") : t("skills.browse")}
          </button>
        </form>
      }
    >
      <ErrorNote error={error} title={t(searched ? "skills.searchFailed" : "skills.browseFailed")} retry={busy ? undefined : () => void run(searched)} />
      <ErrorNote error={install.error} />
      {install.isSuccess ? <p role="status" className="hint">{t("skills.installedOne", { name: install.data.name, tool: APP_NAMES[target] })}</p> : null}
      {results && !results.length ? <p className="hint">{t("skills.nothingFound")}</p> : null}
      {results?.length ? (
        <ul className="cards" aria-label={t("skills.discover")}>
          {results.map((skill) => (
            <li key={skill.key} className="card">
              <div className="card-main">
                <div className="card-title">
                  <span className="provider-name">{skill.name}</span>
                  <span className="badge">{`${skill.repoOwner}/${skill.repoName}`}</span>
                </div>
                {skill.description ? <div className="card-sub">{skill.description}</div> : null}
                <div className="card-sub mono">{skill.directory}</div>
              </div>
              <div className="card-actions">
                {installed.has(skill.directory.split(/[/\\]/).filter(Boolean).pop() ?? skill.directory) ? (
                  <span className="badge">{t("skills.alreadyInstalled")}</span>
                ) : (
                  <button type="button" className="small" disabled={install.isPending} onClick={() => install.mutate({ skill, currentApp: target })}>
                    {t("skills.install")}
                  </button>
                )}
              </div>
            </li>
          ))}
        </ul>
      ) : null}
    </Section>
  );
}

function Unmanaged() {
  const { t } = useTranslation();
  const found = useCommand("scan_unmanaged_skills");
  const importOne = useAction("import_skills_from_apps", [...INSTALLED]);
  if (!found.data?.length && !found.error) return null;
  return (
    <Section title={t("skills.unmanaged")}>
      <p className="hint">{t("skills.unmanagedAbout")}</p>
      <ErrorNote error={found.error ?? importOne.error} />
      <ul className="cards" aria-label={t("skills.unmanaged")}>
        {(found.data ?? []).map((skill) => (
          <li key={skill.directory} className="card">
            <div className="card-main">
              <div className="card-title">
                <span className="provider-name">{skill.name}</span>
                {skill.foundIn.map((place) => (
                  <span key={place} className="badge">
                    {APP_NAMES[place as AppId] ?? place}
                  </span>
                ))}
              </div>
              <div className="card-sub mono">{skill.path}</div>
            </div>
            <div className="card-actions">
              <button
                type="button"
                className="small"
                disabled={importOne.isPending}
                onClick={() => importOne.mutate({ imports: [{ directory: skill.directory, apps: Object.fromEntries(skill.foundIn.filter((place) => among(SKILL_APPS, place as AppId)).map((place) => [place, true])) }] })}
              >
                {t("skills.import")}
              </button>
            </div>
          </li>
        ))}
      </ul>
    </Section>
  );
}

function Repositories() {
  const { t } = useTranslation();
  const repos = useCommand("get_skill_repos");
  const save = useAction("add_skill_repo", ["get_skill_repos"]);
  const remove = useAction("remove_skill_repo", ["get_skill_repos"]);
  const [owner, setOwner] = useState("");
  const [name, setName] = useState("");
  const [branch, setBranch] = useState("main");
  return (
    <Section title={t("skills.repositories")}>
      <ErrorNote error={repos.error ?? save.error ?? remove.error} />
      <ul className="plain-list" aria-label={t("skills.repositories")}>
        {(repos.data ?? []).map((repo) => (
          <li key={`${repo.owner}/${repo.name}`} className="row tight">
            <Toggle checked={repo.enabled} label={`${repo.owner}/${repo.name}${repo.branch ? `@${repo.branch}` : ""}`} onChange={(enabled) => save.mutate({ repo: { ...repo, enabled } })} />
            <Confirm
              trigger={
                <button type="button" className="small ghost">
                  {t("common.delete")}
                </button>
              }
              title={t("skills.removeRepoTitle", { name: `${repo.owner}/${repo.name}` })}
              text={t("skills.removeRepoText")}
              action={t("common.delete")}
              onConfirm={() => remove.mutate({ owner: repo.owner, name: repo.name })}
            />
          </li>
        ))}
      </ul>
      <form
        className="row"
        aria-label={t("skills.addRepo")}
        onSubmit={(event) => {
          event.preventDefault();
          save.mutate({ repo: { owner: owner.trim(), name: name.trim(), branch: branch.trim(), enabled: true } }, { onSuccess: () => (setOwner(""), setName("")) });
        }}
      >
        <Field label={t("skills.owner")}>{(id) => <input id={id} value={owner} onChange={(e) => setOwner(e.target.value)} />}</Field>
        <Field label={t("skills.repoName")}>{(id) => <input id={id} value={name} onChange={(e) => setName(e.target.value)} />}</Field>
        <Field label={t("skills.branch")}>{(id) => <input id={id} value={branch} onChange={(e) => setBranch(e.target.value)} />}</Field>
        <button type="submit" disabled={save.isPending || !owner.trim() || !name.trim()}>
          {t("skills.addRepo")}
        </button>
      </form>
    </Section>
  );
}

function Backups({ target }: { target: AppId }) {
  const { t } = useTranslation();
  const backups = useCommand("get_skill_backups");
  const restore = useAction("restore_skill_backup", [...INSTALLED]);
  const remove = useAction("delete_skill_backup", ["get_skill_backups"]);
  if (!backups.data?.length && !backups.error) return null;
  return (
    <Section title={t("skills.backups")}>
      <ErrorNote error={backups.error ?? restore.error ?? remove.error} />
      <ul className="cards" aria-label={t("skills.backups")}>
        {(backups.data ?? []).map((backup) => (
          <li key={backup.backupId} className="card">
            <div className="card-main">
              <div className="card-title">
                <span className="provider-name">{backup.skill.name}</span>
                <span className="badge">{dateTime(backup.createdAt * 1000)}</span>
              </div>
              <div className="card-sub mono">{t("skills.backupFrom", { path: backup.sourcePath })}</div>
            </div>
            <div className="card-actions">
              <button type="button" className="small" disabled={restore.isPending} onClick={() => restore.mutate({ backupId: backup.backupId, currentApp: target })}>
                {t("skills.restore")}
              </button>
              <Confirm
                title={t("skills.deleteBackupTitle", { name: backup.skill.name })}
                text={t("skills.deleteBackupText")}
                action={t("common.delete")}
                onConfirm={() => remove.mutate({ backupId: backup.backupId })}
              />
            </div>
          </li>
        ))}
      </ul>
    </Section>
  );
}

function Storage() {
  const { t } = useTranslation();
  const settings = useCommand("get_settings");
  const saveSettings = useSaveShown("get_settings", undefined, "save_settings", (settings) => ({ settings }));
  const migrate = useAction("migrate_skill_storage", ["get_settings", ...INSTALLED]);
  const [wanted, setWanted] = useState<"quilvane" | "unified" | null>(null);
  const location = String(settings.data?.skillStorageLocation ?? "quilvane");
  const method = String(settings.data?.skillSyncMethod ?? "auto");
  return (
    <Section title={t("skills.storage")}>
      <ErrorNote error={settings.error ?? saveSettings.error ?? migrate.error} />
      <div className="row">
        <Field label={t("skills.location")} hint={t("skills.locationAbout")}>
          {(id) => (
            <select id={id} value={wanted ?? location} disabled={migrate.isPending} onChange={(e) => setWanted(e.target.value as "quilvane" | "unified")}>
              <option value="quilvane">{t("skills.locationOwn")}</option>
              <option value="unified">{t("skills.locationShared")}</option>
            </select>
          )}
        </Field>
        {wanted && wanted !== location ? (
          <Confirm
            trigger={
              <button type="button" disabled={migrate.isPending}>
                {t("skills.move")}
              </button>
            }
            title={t("skills.moveTitle")}
            text={t("skills.moveText")}
            action={t("skills.move")}
            onConfirm={() => migrate.mutate({ target: wanted }, { onSuccess: (done) => notify(t("skills.moved", { moved: done.migratedCount, skipped: done.skippedCount })), onSettled: () => setWanted(null) })}
          />
        ) : null}
        <Field label={t("skills.method")}>
          {(id) => (
            <select id={id} value={method} onChange={(e) => saveSettings.mutate({ skillSyncMethod: e.target.value as AppSettings["skillSyncMethod"] }, { onSuccess: () => notify(t("feedback.settingsSaved")) })}>
              <option value="auto">{t("skills.methodAuto")}</option>
              <option value="symlink">{t("skills.methodLink")}</option>
              <option value="copy">{t("skills.methodCopy")}</option>
            </select>
          )}
        </Field>
      </div>
      {migrate.isPending ? <p role="status" className="hint">{t("skills.moving")}</p> : null}
      {migrate.data ? (
        <p role="status" className="hint">
          {t("skills.moved", { moved: migrate.data.migratedCount, skipped: migrate.data.skippedCount })}
          {migrate.data.errors.length ? ` ${migrate.data.errors.join("; ")}` : ""}
        </p>
      ) : null}
    </Section>
  );
}
