// Usage from the tools' own session logs: import now, with the summary of what came in, the automatic import,
// and the rebuild of Codex's usage, which deletes what was imported from Codex before it reads the logs again.
import { useTranslation } from "react-i18next";
import { Confirm, ErrorNote, Section, Toggle } from "../../components/ui";
import type { CommandName } from "../../core/ipc";
import { useAction, useCommand, useSaveShown } from "../../core/query";
import { notify } from "../../components/notice";

const USAGE_READS: CommandName[] = ["get_usage_summary", "get_usage_trends", "get_provider_stats", "get_model_stats", "get_request_logs"];

export function SessionImport() {
  const { t } = useTranslation();
  const settings = useCommand("get_settings");
  const save = useSaveShown("get_settings", undefined, "save_settings", (settings) => ({ settings }));
  const sync = useAction("sync_session_usage", USAGE_READS);
  const rebuild = useAction("rebuild_codex_usage", USAGE_READS);
  // The summary is of whichever ran last.
  const last = rebuild.submittedAt > sync.submittedAt ? rebuild : sync;
  const result = last.data;
  const busy = sync.isPending || rebuild.isPending;
  const automatic = settings.data?.sessionAutoSyncEnabled ?? true;
  return (
    <Section
      title={t("sessions.import.title")}
      actions={
        <div className="row tight">
          <Confirm
            trigger={
              <button type="button" disabled={busy}>
                {rebuild.isPending ? t("sessions.import.rebuilding") : t("sessions.import.rebuildCodex")}
              </button>
            }
            title={t("sessions.import.rebuildTitle")}
            text={t("sessions.import.rebuildText")}
            action={t("sessions.import.rebuildCodex")}
            onConfirm={() => rebuild.mutate({})}
          />
          <button type="button" onClick={() => sync.mutate({})} disabled={busy}>
            {sync.isPending ? t("sessions.import.running") : t("sessions.import.run")}
          </button>
        </div>
      }
    >
      <p className="muted small">{t("sessions.import.about")}</p>
      {settings.data ? <Toggle label={t("sessions.import.automatic")} checked={automatic} busy={save.isPending} onChange={(value) => save.mutate({ sessionAutoSyncEnabled: value }, { onSuccess: () => notify(t("feedback.settingsSaved")) })} /> : null}
      {busy ? (
        <p role="status" className="muted">
          {rebuild.isPending ? t("sessions.import.rebuildProgress") : t("sessions.import.progress")}
        </p>
      ) : null}
      <ErrorNote error={last.error ?? save.error} />
      {result ? (
        <div role="status" aria-label={t("sessions.import.summary")}>
          <dl className="tiles">
            {(["imported", "skipped", "deferredFiles", "filesScanned"] as const).map((key) => (
              <div className="tile" key={key}>
                <dt>{t(`sessions.import.${key}`)}</dt>
                <dd>{result[key]}</dd>
              </div>
            ))}
            <div className="tile">
              <dt>{t("sessions.import.errors")}</dt>
              <dd>{result.errors.length}</dd>
            </div>
          </dl>
          {result.errors.length ? (
            <ul className="note warn errors">
              {result.errors.map((error, index) => (
                <li key={index}>{error}</li>
              ))}
            </ul>
          ) : null}
        </div>
      ) : null}
    </Section>
  );
}
