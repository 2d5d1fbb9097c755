// The subscription quotas beside the accounts: each signed-in ChatGPT or xAI account's, and those of the
// tools' own sign-ins (Claude Code, Codex, Gemini CLI, Grok Build).
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { ErrorNote, Field, Section } from "../../components/ui";
import { call, CommandError, type SubscriptionQuota } from "../../core/ipc";
import { useAction, useCommand } from "../../core/query";
import { QuotaView } from "./QuotaView";

const TOOLS = [
  ["claude", "Claude Code"],
  ["codex", "Codex"],
  ["gemini", "Gemini CLI"],
  ["grokbuild", "Grok Build"],
] as const;

function QuotaButton({ label, load }: { label: string; load: () => Promise<SubscriptionQuota> }) {
  const { t } = useTranslation();
  const [quota, setQuota] = useState<SubscriptionQuota | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [busy, setBusy] = useState(false);
  async function run() {
    setBusy(true);
    setError(null);
    try {
      setQuota(await load());
    } catch (failure) {
      setError(failure as CommandError);
    } finally {
      setBusy(false);
    }
  }
  return (
    <div className="account-quota">
      {(() => {
        const text = busy ? t("quota.querying") : quota ? t("quota.refresh") : t("quota.showQuota");
        return (
          <button type="button" className="small" onClick={run} disabled={busy} aria-label={`${text} · ${label}`}>
            {text}
          </button>
        );
      })()}
      <ErrorNote error={error} />
      {quota ? <QuotaView quota={quota} /> : null}
    </div>
  );
}

/** Under one signed-in account of a kind that has a quota. */
export function AccountQuota({ kind, accountId, login }: { kind: string; accountId: string; login: string }) {
  if (kind === "codex_oauth") return <QuotaButton label={login} load={() => call("get_codex_oauth_quota", { accountId })} />;
  if (kind === "xai_oauth") return <QuotaButton label={login} load={() => call("get_xai_oauth_quota", { accountId })} />;
  return null;
}

export function ToolSignInQuotas() {
  const { t } = useTranslation();
  const host = useCommand("get_grok_billing_host");
  const save = useAction("save_grok_billing_host", ["get_grok_billing_host"]);
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <Section title={t("quota.toolSignIns")}>
      <p className="hint">{t("quota.toolSignInsHint")}</p>
      <ul className="plain-list">
        {TOOLS.map(([tool, name]) => (
          <li key={tool} className="list-row column">
            <strong>{name}</strong>
            <QuotaButton label={name} load={() => call("get_subscription_quota", { tool })} />
          </li>
        ))}
      </ul>
      <form
        className="row"
        onSubmit={(event) => {
          event.preventDefault();
          save.mutate({ origin: draft ?? host.data ?? "" });
        }}
      >
        <Field label={t("quota.grokBillingHost")} hint={t("quota.grokBillingHint")}>
          {(fid) => <input id={fid} value={draft ?? host.data ?? ""} placeholder="https://" onChange={(e) => setDraft(e.target.value)} />}
        </Field>
        <button type="submit" disabled={save.isPending}>
          {t("common.save")}
        </button>
      </form>
      <ErrorNote error={host.error ?? save.error} />
    </Section>
  );
}
