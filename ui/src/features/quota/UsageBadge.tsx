// The usage badge of a provider card: its quota windows with their resets, or its balance; refreshed on
// request, and shown as stale once it is old.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { CoreText } from "../../components/ui";
import type { AppId } from "../../core/apps";
import { call, CommandError, type Provider, type UsageData, type UsageScript } from "../../core/ipc";
import type { Told } from "../../core/told";
import { formatReset } from "./QuotaView";
import { recordUsage, useUsage } from "./usageStore";

const STALE_AFTER_MS = 5 * 60_000;

/** One item of a usage query's answer as the card's badge says it. */
export function describeUsage(item: UsageData): string {
  if (item.unit === "%" && item.used !== undefined) {
    const reset = item.extra && !item.extra.startsWith("{") ? ` (${formatReset(item.extra)})` : "";
    return `${item.planName ?? ""} ${Math.round(item.used)}%${reset}`.trim();
  }
  if (item.remaining !== undefined) return `${item.planName ? `${item.planName}: ` : ""}${Number(item.remaining.toFixed(4))} ${item.unit ?? ""}`.trim();
  if (item.used !== undefined && item.total) return `${item.planName ?? ""} ${Math.round((item.used / item.total) * 100)}%`.trim();
  return item.planName ?? "";
}

export function UsageBadge({ app, provider }: { app: AppId; provider: Provider }) {
  const { t } = useTranslation();
  const script = provider.meta?.usage_script as UsageScript | undefined;
  const entry = useUsage(app, provider.id);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 30_000);
    return () => window.clearInterval(timer);
  }, []);
  if (!script) return null;

  async function refresh() {
    setBusy(true);
    setError(null);
    try {
      recordUsage(app, provider.id, await call("queryProviderUsage", { providerId: provider.id, app }));
    } catch (failure) {
      setError(failure as CommandError);
    } finally {
      setBusy(false);
    }
  }

  const limit = script.autoQueryInterval ? script.autoQueryInterval * 60_000 : STALE_AFTER_MS;
  const stale = entry ? now - entry.at > limit : false;
  const result = entry?.result;
  // A failed query's items repeat its failure in the core's words: the failure alone is said.
  const invalid = result?.success ? result.data?.find((item) => item.isValid === false) : undefined;
  let text = t("quota.notQueried");
  let tone = "";
  let failure: { text: string; told?: Told | null } | null = null;
  if (result && result.success) {
    text = (result.data ?? []).map(describeUsage).filter(Boolean).join(" · ") || t("quota.noFigures");
    tone = invalid ? "bad" : "good";
  } else if (result) {
    failure = { text: result.error ?? "", told: result.errorTold };
    tone = "bad";
  }
  if (error) {
    failure = { text: error.message, told: error };
    tone = "bad";
  }
  return (
    <span className="usage-badge">
      <span className={`badge ${tone}${stale ? " stale" : ""}`} title={stale ? t("quota.stale") : undefined} aria-label={t("quota.usageOf", { name: provider.name })}>
        {invalid?.invalidMessage ? `${invalid.invalidMessage} · ` : ""}
        {failure !== null ? <CoreText text={failure.text} told={failure.told} fallback={t("quota.usageFailed")} /> : text}
        {stale ? ` · ${t("quota.staleShort")}` : ""}
      </span>
      <button type="button" className="ghost small" onClick={refresh} disabled={busy} aria-label={t("quota.refreshOf", { name: provider.name })}>
        {busy ? "…" : "↻"}
      </button>
    </span>
  );
}
