// A provider's daily and monthly spending limits in US dollars: set in its form, and what it has cost
// today and this month held against them, in the form and on its card.
import { useTranslation } from "react-i18next";
import { ErrorNote, Field } from "../../components/ui";
import type { AppId } from "../../core/apps";
import type { ProviderLimitStatus, ProviderMeta } from "../../core/generated/commands";
import { useCommand } from "../../core/query";

export interface LimitTexts {
  daily: string;
  monthly: string;
}

/** An amount the core reads as a limit: digits, with cents or more after a point. */
const AMOUNT = /^\d+(\.\d+)?$/;

/** The limits the provider has, as text to edit; an empty one is no limit. */
export function limitTexts(meta: ProviderMeta | undefined): LimitTexts {
  return { daily: meta?.limitDailyUsd ?? "", monthly: meta?.limitMonthlyUsd ?? "" };
}

/** Which of the typed limits is not an amount. */
export function limitProblems(limits: LimitTexts): Partial<Record<keyof LimitTexts, true>> {
  const problems: Partial<Record<keyof LimitTexts, true>> = {};
  for (const key of ["daily", "monthly"] as const) {
    const text = limits[key].trim();
    if (text && !AMOUNT.test(text)) problems[key] = true;
  }
  return problems;
}

/** The options with the limits laid over them: a limit left empty is taken out. */
export function withLimits(meta: ProviderMeta, limits: LimitTexts): ProviderMeta {
  const next = { ...meta };
  const daily = limits.daily.trim();
  const monthly = limits.monthly.trim();
  if (daily) next.limitDailyUsd = daily;
  else delete next.limitDailyUsd;
  if (monthly) next.limitMonthlyUsd = monthly;
  else delete next.limitMonthlyUsd;
  return next;
}

export function SpendingLimitFields({
  app,
  providerId,
  value,
  onChange,
  problems,
}: {
  app: AppId;
  providerId?: string;
  value: LimitTexts;
  onChange: (value: LimitTexts) => void;
  problems: Partial<Record<keyof LimitTexts, true>>;
}) {
  const { t } = useTranslation();
  return (
    <fieldset className="group limits">
      <legend>{t("limits.title")}</legend>
      <div className="row">
        {(["daily", "monthly"] as const).map((key) => (
          <Field key={key} label={t(`limits.${key}`)} error={problems[key] ? t("limits.notAmount") : null}>
            {(fid, described) => (
              <input
                id={fid}
                data-field={`limit-${key}`}
                inputMode="decimal"
                placeholder={t("limits.none")}
                value={value[key]}
                aria-invalid={described ? true : undefined}
                aria-describedby={described}
                onChange={(e) => onChange({ ...value, [key]: e.target.value })}
              />
            )}
          </Field>
        ))}
      </div>
      <small className="hint">{t("limits.hint")}</small>
      {providerId ? <LimitStatus app={app} providerId={providerId} /> : null}
    </fieldset>
  );
}

const dollars = (text: string) => `$${Number(text).toFixed(2)}`;

/** "Today $1.20 of $10.00", with whether the limit is reached; the spending alone where there is none. */
function lines(status: ProviderLimitStatus, t: (key: string, options?: Record<string, unknown>) => string) {
  return (["daily", "monthly"] as const).map((period) => {
    const used = period === "daily" ? status.dailyUsage : status.monthlyUsage;
    const limit = period === "daily" ? status.dailyLimit : status.monthlyLimit;
    const exceeded = period === "daily" ? status.dailyExceeded : status.monthlyExceeded;
    const text = limit ? t(`limits.${period}Of`, { used: dollars(used), limit: dollars(limit) }) : t(`limits.${period}Spent`, { used: dollars(used) });
    return { period, text, exceeded, limited: Boolean(limit) };
  });
}

/** What the provider has cost against its limits, as the core counts it from the request log. */
export function LimitStatus({ app, providerId }: { app: AppId; providerId: string }) {
  const { t } = useTranslation();
  const status = useCommand("check_provider_limits", { providerId, appType: app });
  if (status.error) return <ErrorNote error={status.error} />;
  if (!status.data) return null;
  return (
    <p className="limit-status" aria-live="polite">
      {lines(status.data, t).map((line) => (
        <span key={line.period} className={line.exceeded ? "badge bad" : "badge"}>
          {line.exceeded ? t("limits.reached", { text: line.text }) : line.text}
        </span>
      ))}
    </p>
  );
}

/** On a provider's card: its spending against the limits it has, shown only where it has one. */
export function LimitBadge({ app, providerId }: { app: AppId; providerId: string }) {
  const { t } = useTranslation();
  const status = useCommand("check_provider_limits", { providerId, appType: app });
  if (!status.data) return null;
  const limited = lines(status.data, t).filter((line) => line.limited);
  if (!limited.length) return null;
  return (
    <>
      {limited.map((line) => (
        <span key={line.period} className={line.exceeded ? "badge bad" : "badge"}>
          {line.exceeded ? t("limits.reached", { text: line.text }) : line.text}
        </span>
      ))}
    </>
  );
}
