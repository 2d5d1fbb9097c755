// Whether each provider's endpoint answers: a check per provider and for all, with this session's history.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { AppId } from "../../core/apps";
import { call, CommandError, type StreamCheckResult } from "../../core/ipc";
import { recordCheck, useChecks } from "./usageStore";

function tone(result: StreamCheckResult) {
  return result.status === "operational" ? "good" : result.status === "degraded" ? "warn" : "bad";
}

export function CheckBadge({ result }: { result: StreamCheckResult }) {
  const { t } = useTranslation();
  const time = result.responseTimeMs !== null ? ` ${result.responseTimeMs} ms` : "";
  return (
    <span className={`badge ${tone(result)}`} title={result.message}>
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
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState(false);

  async function check() {
    setBusy(true);
    setError(null);
    try {
      recordCheck(app, providerId, await call("stream_check_provider", { appType: app, providerId }));
    } catch (failure) {
      setError((failure as CommandError).message);
    } finally {
      setBusy(false);
    }
  }

  return (
    <span className="stream-check">
      {history[0] ? <CheckBadge result={history[0]} /> : null}
      {error ? <span className="badge bad" title={error}>{t("quota.health.failed")}</span> : null}
      <button type="button" className="ghost small" onClick={check} disabled={busy} aria-label={t("quota.checkOf", { name })}>
        {busy ? t("quota.checking") : t("quota.check")}
      </button>
      {history.length ? (
        <button type="button" className="ghost small" aria-expanded={open} onClick={() => setOpen(!open)} aria-label={`${t("quota.history", { count: history.length })} · ${name}`}>
          {t("quota.history", { count: history.length })}
        </button>
      ) : null}
      {open ? (
        <ol className="check-history" aria-label={t("quota.historyOf", { name })}>
          {history.map((result, index) => (
            <li key={`${result.testedAt}-${index}`}>
              <span className="muted mono">{new Date(result.testedAt * 1000).toLocaleTimeString()}</span> <CheckBadge result={result} />{" "}
              {result.success ? null : <span className="muted">{result.message}</span>}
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
  const [error, setError] = useState<string | null>(null);
  async function run(proxyTargetsOnly: boolean) {
    setBusy(true);
    setError(null);
    try {
      for (const [id, result] of await call("stream_check_all_providers", { appType: app, proxyTargetsOnly })) recordCheck(app, id, result);
    } catch (failure) {
      setError((failure as CommandError).message);
    } finally {
      setBusy(false);
    }
  }
  return (
    <>
      {error ? <span className="badge bad" title={error}>{error}</span> : null}
      <button type="button" onClick={() => run(false)} disabled={busy}>
        {busy ? t("quota.checking") : t("quota.checkAll")}
      </button>
      <button type="button" className="ghost" onClick={() => run(true)} disabled={busy}>
        {t("quota.checkTargets")}
      </button>
    </>
  );
}
