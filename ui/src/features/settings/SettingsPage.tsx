// The application's own settings: language, theme, which tools are shown, start-up and tray, logging, the
// configuration folder, and updates.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import * as Progress from "@radix-ui/react-progress";
import { notify } from "../../components/notice";
import { useUnsaved } from "../../components/unsaved";
import { ErrorNote, Field, OriginalText, Page, Section, Toggle } from "../../components/ui";
import { APP_NAMES, APPS, type AppId } from "../../core/apps";
import { APP_VERSION } from "../../core/generated/tools";
import i18n, { applyLanguage } from "../../core/i18n";
import { call, CommandError, listen, type AppSettings } from "../../core/ipc";
import { useAction, useCommand, useSaveShown } from "../../core/query";
import { applyTheme, storedTheme, type ThemeChoice } from "../../core/theme";
import { StreamCheckSettings } from "../quota/StreamCheck";
import { BackupSync } from "../sync/BackupSync";

export function SettingsPage() {
  const { t } = useTranslation();
  return (
    <Page title={t("nav.settings")}>
      <General />
      <StreamCheckSettings />
      <BackupSync />
      <Updates />
    </Page>
  );
}

function General() {
  const { t } = useTranslation();
  const settings = useCommand("get_settings");
  const save = useSaveShown("get_settings", undefined, "save_settings", (settings) => ({ settings }));
  const autoLaunch = useCommand("get_auto_launch_status");
  const setAutoLaunch = useAction("set_auto_launch", ["get_auto_launch_status", "get_settings"]);
  const logConfig = useCommand("get_log_config");
  const setLog = useAction("set_log_config", ["get_log_config"]);
  const dirOverride = useCommand("get_app_config_dir_override");
  const setDir = useAction("set_app_config_dir_override", ["get_app_config_dir_override"]);
  // The tray options mean nothing on a desktop without a tray; asking the core to refresh its menu tells.
  const tray = useCommand("update_tray_menu");
  const noTray = tray.data === false;
  const [theme, setTheme] = useState<ThemeChoice>(storedTheme());
  const [dir, setDirText] = useState<string | null>(null);
  const [pickError, setPickError] = useState<CommandError | null>(null);
  const pickFolder = () => {
    setPickError(null);
    call("pick_directory", { defaultPath: dir ?? "" })
      .then((chosen) => {
        if (chosen !== null) setDirText(chosen);
      })
      .catch(setPickError);
  };
  useEffect(() => {
    if (dirOverride.isSuccess && dir === null) setDirText(dirOverride.data ?? "");
  }, [dirOverride.isSuccess, dirOverride.data, dir]);
  useUnsaved(dirOverride.isSuccess && dir !== null && dir.trim() !== (dirOverride.data ?? ""), t("settings.unsavedDir"));

  const data = settings.data;
  function change(patch: Partial<AppSettings>) {
    if (!data) return;
    save.mutate(
      patch,
      {
        onSuccess: () => {
          if (patch.language !== undefined) applyLanguage(patch.language);
          notify(i18n.t("feedback.settingsSaved"));
        },
      },
    );
  }
  function chooseTheme(choice: ThemeChoice) {
    setTheme(choice);
    applyTheme(choice);
    void call("set_window_theme", { theme: choice }).catch(() => undefined);
  }
  const visible = (data?.visibleApps as Record<string, boolean> | undefined) ?? {};
  return (
    <>
      <Section title={t("settings.appearance")}>
        <ErrorNote error={settings.error ?? save.error} />
        <div className="row">
          <Field label={t("settings.language")}>
            {(id) => (
              <select id={id} value={data?.language ?? ""} disabled={!data} onChange={(e) => change({ language: e.target.value || undefined })}>
                <option value="">{t("settings.followSystem")}</option>
                <option value="en">English</option>
                <option value="zh">中文</option>
              </select>
            )}
          </Field>
          <Field label={t("settings.theme")}>
            {(id) => (
              <select id={id} value={theme} onChange={(e) => chooseTheme(e.target.value as ThemeChoice)}>
                <option value="system">{t("settings.followSystem")}</option>
                <option value="light">{t("settings.light")}</option>
                <option value="dark">{t("settings.dark")}</option>
              </select>
            )}
          </Field>
        </div>
      </Section>
      <Section title={t("settings.visibleApps")}>
        <p className="hint">{t("settings.visibleAppsAbout")}</p>
        {data ? (
          <div className="toggle-grid">
            {APPS.map((app) => (
              <Toggle
                key={app}
                checked={visible[app] ?? app !== "hermes"}
                label={APP_NAMES[app]}
                busy={save.isPending}
                onChange={(on) => change({ visibleApps: Object.fromEntries(APPS.map((a) => [a, a === app ? on : (visible[a] ?? a !== "hermes")])) as Record<AppId, boolean> })}
              />
            ))}
          </div>
        ) : null}
      </Section>
      <Section title={t("settings.window")}>
        <ErrorNote error={autoLaunch.error ?? setAutoLaunch.error} />
        <div className="toggle-grid">
          <Toggle checked={Boolean(autoLaunch.data)} disabled={!autoLaunch.isSuccess} busy={setAutoLaunch.isPending} label={t("settings.launchOnStartup")} onChange={(enabled) => setAutoLaunch.mutate({ enabled })} />
          {data ? (
            <>
              <Toggle checked={data.showInTray !== false} disabled={noTray} label={t("settings.showInTray")} onChange={(showInTray) => change({ showInTray })} />
              <Toggle checked={data.minimizeToTrayOnClose !== false} disabled={noTray} label={t("settings.closeToTray")} onChange={(minimizeToTrayOnClose) => change({ minimizeToTrayOnClose })} />
            </>
          ) : null}
        </div>
        {noTray ? <p className="hint">{t("settingsPage.noTray")}</p> : null}
      </Section>
      <Section title={t("settings.logging")}>
        <ErrorNote error={logConfig.error ?? setLog.error} />
        {logConfig.data ? (
          <div className="row">
            <Toggle checked={logConfig.data.enabled} label={t("settings.logEnabled")} onChange={(enabled) => setLog.mutate({ config: { ...logConfig.data, enabled } })} />
            <Field label={t("settings.logLevel")}>
              {(id) => (
                <select id={id} value={logConfig.data.level} onChange={(e) => setLog.mutate({ config: { ...logConfig.data, level: e.target.value } })}>
                  {["error", "warn", "info", "debug", "trace"].map((level) => (
                    <option key={level} value={level}>
                      {level}
                    </option>
                  ))}
                </select>
              )}
            </Field>
          </div>
        ) : null}
      </Section>
      <Section title={t("settings.configDir")}>
        <p className="hint">{t("settings.configDirAbout")}</p>
        <form
          className="row"
          onSubmit={(event) => {
            event.preventDefault();
            setDir.mutate({ path: dir?.trim() ? dir.trim() : null });
          }}
        >
          <Field label={t("settings.configDirOverride")}>{(id) => <input id={id} className="grow mono" value={dir ?? ""} placeholder="~/.quilvane" onChange={(e) => setDirText(e.target.value)} />}</Field>
          <button type="button" onClick={pickFolder}>
            {t("common.browse")}
          </button>
          <button type="submit" disabled={setDir.isPending}>
            {t("common.save")}
          </button>
        </form>
        <ErrorNote error={dirOverride.error ?? setDir.error ?? pickError} />
        {setDir.isSuccess ? <p role="status" className="hint">{t("settings.restartToApply")}</p> : null}
      </Section>
    </>
  );
}

function Updates() {
  const { t } = useTranslation();
  const check = useAction("check_app_update_available");
  const install = useAction("install_update_and_restart");
  const [progress, setProgress] = useState<{ downloaded: number; total: number | null } | null>(null);
  useEffect(
    () =>
      listen("update-download-progress", (payload) => {
        setProgress({ downloaded: Number(payload?.downloaded ?? 0), total: payload?.total ? Number(payload.total) : null });
      }),
    [],
  );
  const share = progress?.total ? Math.min(100, Math.round((progress.downloaded / progress.total) * 100)) : null;
  const noChannel = check.error instanceof CommandError && check.error.kind === "no_update_channel";
  return (
    <Section title={t("settings.updates")}>
      <p className="hint">{t("settingsPage.version", { version: APP_VERSION })}</p>
      <div className="row">
        <button type="button" onClick={() => check.mutate({})} disabled={check.isPending}>
          {check.isPending ? t("settings.checking") : t("settings.checkUpdates")}
        </button>
        {check.isSuccess ? (
          check.data ? (
            <>
              <span role="status">{t("settings.updateAvailable", { version: check.data })}</span>
              <button type="button" className="primary" disabled={install.isPending} onClick={() => install.mutate({})}>
                {t("settings.installUpdate")}
              </button>
            </>
          ) : (
            <span role="status">{t("settings.upToDate")}</span>
          )
        ) : null}
      </div>
      {progress ? (
        <div className="progress-line">
          <Progress.Root className="progress" value={share} max={100} aria-label={t("settings.downloading")}>
            <Progress.Indicator className="progress-bar" style={{ width: `${share ?? 30}%` }} />
          </Progress.Root>
          <span>{share !== null ? `${share}%` : `${Math.round(progress.downloaded / 1024)} KiB`}</span>
        </div>
      ) : null}
      {noChannel && check.error ? (
        <div className="calm" role="status">
          <p>{t("settingsPage.noChannel")}</p>
          <OriginalText text={check.error.message} />
        </div>
      ) : (
        <ErrorNote error={check.error} />
      )}
      <ErrorNote error={install.error} />
    </Section>
  );
}
