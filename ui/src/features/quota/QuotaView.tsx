// A quota's windows as bars with their reset times, or why there are none.
import { useTranslation } from "react-i18next";
import type { SubscriptionQuota } from "../../core/ipc";
import { dateTime } from "../../core/dates";
import { CoreText } from "../../components/ui";

export function formatReset(text: string | null | undefined): string {
  if (!text) return "";
  const time = Date.parse(text);
  return Number.isNaN(time) ? text : dateTime(time);
}

export function QuotaView({ quota }: { quota: SubscriptionQuota }) {
  const { t } = useTranslation();
  if (!quota.success) {
    const text = quota.error ?? quota.credentialMessage;
    return (
      <p className={quota.credentialStatus === "not_found" ? "hint" : "note warn"} role="status">
        {/* The vendor's and the core's words are kept under Details. */}
        {quota.credentialStatus === "not_found" && !text ? t("quota.notSignedIn") : <CoreText text={text ?? ""} told={quota.errorTold} fallback={t(`quota.status.${quota.credentialStatus}`)} />}
      </p>
    );
  }
  if (!quota.tiers.length) return <p className="hint">{t("quota.noWindows")}</p>;
  return (
    <ul className="quota-tiers" aria-label={t("quota.windows")}>
      {quota.tiers.map((tier, index) => (
        <li key={`${tier.name}-${index}`}>
          <span className="quota-name">{t(`quota.window.${tier.name}`, { defaultValue: tier.name })}</span>
          <meter min={0} max={100} low={70} high={90} optimum={0} value={Math.min(100, Math.max(0, tier.utilization))} aria-label={tier.name} />
          <span className="mono">{Math.round(tier.utilization)}%</span>
          {tier.usedValueUsd !== undefined ? (
            <span className="muted mono">
              ${tier.usedValueUsd.toFixed(2)}
              {tier.maxValueUsd !== undefined ? ` / $${tier.maxValueUsd.toFixed(2)}` : ""}
            </span>
          ) : null}
          {tier.resetsAt ? <span className="muted">{t("quota.resets", { time: formatReset(tier.resetsAt) })}</span> : null}
        </li>
      ))}
      {quota.credentialMessage ? <li className="muted">{quota.credentialMessage}</li> : null}
    </ul>
  );
}
