// Whether each provider's endpoint answers: a check per provider and for all, with this session's history.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { notify } from "../../components/notice";
import { CoreText, ErrorNote, Field, Section } from "../../components/ui";
import { useUnsaved } from "../../components/unsaved";
import type { AppId } from "../../core/apps";
import { call, CommandError, type StreamCheckConfig, type StreamCheckResult } from "../../core/ipc";
import { useAction, useCommand } from "../../core/query";
import { recordCheck, useChecks } from "./usageStore";

function tone(result: StreamCheckResult) {
  return result.status === "operational" ? "good" : result.status === "degraded" ? "warn" : "bad";
}

export function CheckBadge({ result }: { result: StreamCheckResult }) {
  const { t } = useTranslation();
  const time = result.responseTimeMs !== null ? ` ${result.responseTimeMs} ms` : "";
  return (
    <span className={`badge ${tone(result)}`} title={t("quota.checkScope")}>
      {t(`quota.health.${result.status}`)}
      {time}
      {result.httpStatus !== null ? ` · ${result.httpStatus}` : ""}
    </span>
  );
}

export function ProviderCheck({ app, providerId, name }: { app: AppId; providerId: string; name: string }) {
  const { t } = useTranslation();
  const history = useChecks(app, providerId);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [open, setOpen] = useState(false);

  async function check() {
    setBusy(true);
    setError(null);
    try {
      recordCheck(app, providerId, await call("stream_check_provider", { appType: app, providerId }));
    } catch (failure) {
      setError(failure as CommandError);
    } finally {
      setBusy(false);
    }
  }

  return (
    <span className="stream-check">
      {history[0] ? <CheckBadge result={history[0]} /> : null}
      {error ? <CoreText className="badge bad" text={error.message} told={error} fallback={t("quota.checkFailedOther")} /> : null}
      <button type="button" className="ghost small" onClick={check} disabled={busy} aria-label={t("quota.checkOf", { name })} title={t("quota.checkScope")}>
        {busy ? t("quota.checking") : t("quota.check")}
      </button>
      {history.length ? (
        <button type="button" className="ghost small" aria-expanded={open} onClick={() => setOpen(!open)} aria-label={`${t("quota.history", { count: history.length })} · ${name}`}>
          {t("quota.history", { count: history.length })}
        </button>
      ) : null}
      {open ? (
        <span className="hint check-scope">{t("quota.checkScope")}</span>
      ) : null}
      {open ? (
        <ol className="check-history" aria-label={t("quota.historyOf", { name })}>
          {history.map((result, index) => (
            <li key={`${result.testedAt}-${index}`}>
              <span className="muted mono">{new Date(result.testedAt * 1000).toLocaleTimeString()}</span> <CheckBadge result={result} />{" "}
              {result.success ? null : <CoreText className="muted" text={result.message} fallback={t("quota.checkFailedOther")} />}
              {result.retryCount ? <span className="muted"> · {t("quota.retries", { count: result.retryCount })}</span> : null}
            </li>
          ))}
        </ol>
      ) : null}
    </span>
  );
}

/** Checks every provider of the app (or only those the proxy routes to), one after another. */
export function CheckAll({ app }: { app: AppId }) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  async function run(proxyTargetsOnly: boolean) {
    setBusy(true);
    setError(null);
    try {
      for (const [id, result] of await call("stream_check_all_providers", { appType: app, proxyTargetsOnly })) recordCheck(app, id, result);
    } catch (failure) {
      setError(failure as CommandError);
    } finally {
      setBusy(false);
    }
  }
  return (
    <>
      {error ? <CoreText className="badge bad" text={error.message} told={error} fallback={t("quota.checkFailedOther")} /> : null}
      <button type="button" onClick={() => run(false)} disabled={busy}>
        {busy ? t("quota.checking") : t("quota.checkAll")}
      </button>
      <button type="button" className="ghost" onClick={() => run(true)} disabled={busy}>
        {t("quota.checkTargets")}
      </button>
    </>
  );
}

/** How the address check runs: its time limit, retries after a time-out, and when an answer counts as slow. */
export function StreamCheckSettings() {
  const { t } = useTranslation();
  const config = useCommand("get_stream_check_config");
  const save = useAction("save_stream_check_config", ["get_stream_check_config"]);
  const [draft, setDraft] = useState<StreamCheckConfig | null>(null);
  useEffect(() => {
    if (config.data && !draft) setDraft(config.data);
  }, [config.data, draft]);
  useUnsaved(Boolean(config.data && draft) && JSON.stringify(config.data) !== JSON.stringify(draft), t("quota.checkSettingsName"));
  const fields: { key: keyof StreamCheckConfig; label: string; min: number }[] = [
    { key: "timeoutSecs", label: t("quota.checkTimeout"), min: 1 },
    { key: "maxRetries", label: t("quota.checkRetries"), min: 0 },
    { key: "degradedThresholdMs", label: t("quota.checkSlowAfter"), min: 0 },
  ];
  return (
    <Section title={t("quota.checkSettings")}>
      <p className="hint">{t("quota.checkScope")}</p>
      <ErrorNote error={config.error ?? save.error} />
      {draft ? (
        <form
          className="row"
          onSubmit={(event) => {
            event.preventDefault();
            save.mutate({ config: draft }, { onSuccess: () => notify(t("common.saved")) });
          }}
        >
          {fields.map((field) => (
            <Field key={field.key} label={field.label}>
              {(id) => <input id={id} type="number" min={field.min} step={1} value={draft[field.key]} onChange={(e) => setDraft({ ...draft, [field.key]: Math.max(field.min, Math.floor(Number(e.target.value) || 0)) })} />}
            </Field>
          ))}
          <button type="submit" className="primary" disabled={save.isPending}>
            {t("common.save")}
          </button>
        </form>
      ) : null}
    </Section>
  );
}
