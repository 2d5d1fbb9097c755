// Usage from the tools' own session logs: import now, with the summary of what came in, and the automatic import.
import { useTranslation } from "react-i18next";
import { ErrorNote, Section, Toggle } from "../../components/ui";
import { useAction, useCommand } from "../../core/query";

export function SessionImport() {
  const { t } = useTranslation();
  const settings = useCommand("get_settings");
  const save = useAction("save_settings", ["get_settings"]);
  const sync = useAction("sync_session_usage", ["get_usage_summary", "get_usage_trends", "get_provider_stats", "get_model_stats", "get_request_logs"]);
  const result = sync.data;
  const automatic = settings.data?.sessionAutoSyncEnabled ?? true;
  return (
    <Section
      title={t("sessions.import.title")}
      actions={
        <button type="button" onClick={() => sync.mutate({})} disabled={sync.isPending}>
          {sync.isPending ? t("sessions.import.running") : t("sessions.import.run")}
        </button>
      }
    >
      <p className="muted small">{t("sessions.import.about")}</p>
      {settings.data ? <Toggle label={t("sessions.import.automatic")} checked={automatic} disabled={save.isPending} onChange={(value) => save.mutate({ settings: { ...settings.data, sessionAutoSyncEnabled: value } })} /> : null}
      {sync.isPending ? (
        <p role="status" className="muted">
          {t("sessions.import.progress")}
        </p>
      ) : null}
      <ErrorNote error={sync.error ?? save.error} />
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
