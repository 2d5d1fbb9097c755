// Signed-in accounts of the three kinds: device-code sign-in, the default account, removal and log-out.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { notify } from "../../components/notice";
import { Confirm, CoreText, Empty, ErrorNote, Loading, Page, Section } from "../../components/ui";
import { call, type CommandError, type DeviceCode } from "../../core/ipc";
import { refreshAll, useAction, useCommand } from "../../core/query";
import { AccountQuota, ToolSignInQuotas } from "../quota/AccountQuota";

const KINDS = ["github_copilot", "codex_oauth", "xai_oauth"] as const;

export function AccountsPage() {
  const { t } = useTranslation();
  return (
    <Page title={t("nav.accounts")}>
      {KINDS.map((kind) => (
        <AccountKind key={kind} kind={kind} />
      ))}
      <ToolSignInQuotas />
    </Page>
  );
}

function AccountKind({ kind }: { kind: (typeof KINDS)[number] }) {
  const { t } = useTranslation();
  const status = useCommand("auth_get_status", { authProvider: kind });
  const setDefault = useAction("auth_set_default_account", ["auth_get_status"]);
  const remove = useAction("auth_remove_account", ["auth_get_status"]);
  const logout = useAction("auth_logout", ["auth_get_status"]);
  const [signingIn, setSigningIn] = useState(false);
  const accounts = status.data?.accounts ?? [];
  return (
    <Section
      title={t(`accounts.kind.${kind}`)}
      actions={
        <>
          {accounts.length ? (
            <Confirm
              trigger={
                <button type="button" aria-label={t("accountsPage.logoutAll", { kind: t(`accounts.kind.${kind}`) })}>
                  {t("accountsPage.logoutShort")}
                </button>
              }
              title={t("accounts.logoutTitle", { kind: t(`accounts.kind.${kind}`) })}
              text={t("accounts.logoutText")}
              action={t("accounts.logout")}
              onConfirm={() => logout.mutate({ authProvider: kind }, { onSuccess: () => notify(t("accountsPage.loggedOut", { kind: t(`accounts.kind.${kind}`) })) })}
            />
          ) : null}
          <button type="button" className="primary" onClick={() => setSigningIn(true)} disabled={signingIn}>
            {t("accounts.signIn")}
          </button>
        </>
      }
    >
      <ErrorNote error={status.error ?? setDefault.error ?? remove.error ?? logout.error} />
      {status.data?.migration_error ? <div className="note warn"><CoreText text={status.data.migration_error} fallback={t("accounts.migrationFailed")} /></div> : null}
      {signingIn ? <DeviceSignIn kind={kind} onDone={() => setSigningIn(false)} /> : null}
      {status.isPending ? <Loading /> : null}
      {status.isSuccess && !accounts.length ? <Empty title={t("accounts.empty")} hint={t("accounts.emptyHint")} /> : null}
      {accounts.length ? (
        <ul className="plain-list">
          {accounts.map((account) => {
            const isDefault = account.is_default || account.id === status.data?.default_account_id;
            return (
              <li key={account.id} className="list-row">
                <span className="grow">
                  <strong>{account.login}</strong>
                  {account.github_domain ? <span className="muted"> · {account.github_domain}</span> : null}
                </span>
                {isDefault ? <span className="badge good">{t("accounts.default")}</span> : null}
                {account.reauth_required || account.requires_reauth ? <span className="badge bad">{t("accounts.reauth")}</span> : null}
                {!isDefault ? (
                  <button type="button" className="small" onClick={() => setDefault.mutate({ authProvider: kind, accountId: account.id })}>
                    {t("accounts.makeDefault")}
                  </button>
                ) : null}
                <Confirm
                  trigger={
                    <button type="button" className="small" aria-label={t("accountsPage.removeOne", { login: account.login })}>
                      {t("common.remove")}
                    </button>
                  }
                  title={t("accounts.removeTitle", { login: account.login })}
                  text={t("accounts.removeText")}
                  action={t("common.remove")}
                  onConfirm={() => remove.mutate({ authProvider: kind, accountId: account.id }, { onSuccess: () => notify(t("accountsPage.removed", { login: account.login })) })}
                />
                <AccountQuota kind={kind} accountId={account.id} login={account.login} />
                {kind === "codex_oauth" || kind === "xai_oauth" ? <AccountModels kind={kind} accountId={account.id} login={account.login} /> : null}
              </li>
            );
          })}
        </ul>
      ) : null}
    </Section>
  );
}

/** The models an account may use, asked of its vendor when the person wants them. */
function AccountModels({ kind, accountId, login }: { kind: "codex_oauth" | "xai_oauth"; accountId: string; login: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const models = useCommand(kind === "codex_oauth" ? "get_codex_oauth_models" : "get_xai_oauth_models", { accountId }, { enabled: open });
  return (
    <div className="account-models">
      <button type="button" className="ghost small" aria-expanded={open} onClick={() => setOpen(!open)} aria-label={t("accounts.modelsOf", { login })}>
        {t("accounts.models")}
      </button>
      {open ? (
        <>
          {models.isPending ? <Loading /> : null}
          <ErrorNote error={models.error} title={t("accounts.modelsFailed")} retry={() => void models.refetch()} />
          {models.isSuccess && !models.data.length ? <p className="hint">{t("accounts.noModels")}</p> : null}
          {models.data?.length ? (
            <ul className="chips" aria-label={t("accounts.modelsOf", { login })}>
              {models.data.map((model) => (
                <li key={model.id} className="badge mono">
                  {model.id}
                </li>
              ))}
            </ul>
          ) : null}
        </>
      ) : null}
    </div>
  );
}

/** Starts a device-code sign-in, shows the code to copy, and asks the core until the account arrives. */
function DeviceSignIn({ kind, onDone }: { kind: string; onDone: () => void }) {
  const { t } = useTranslation();
  const [code, setCode] = useState<DeviceCode | null>(null);
  // A failure of the core's, or the window's own sentence (an expired code).
  const [error, setError] = useState<CommandError | Error | null>(null);
  const [copied, setCopied] = useState(false);
  const stopped = useRef(false);

  useEffect(() => {
    stopped.current = false;
    let timer: number | undefined;
    (async () => {
      try {
        const started = await call("auth_start_login", { authProvider: kind });
        if (stopped.current) return;
        setCode(started);
        const deadline = Date.now() + started.expires_in * 1000;
        const poll = async () => {
          if (stopped.current) return;
          if (Date.now() > deadline) {
            setError(new Error(t("accounts.expired")));
            return;
          }
          try {
            const account = await call("auth_poll_for_account", { authProvider: kind, deviceCode: started.device_code });
            if (account) {
              await refreshAll(undefined, ["auth_get_status"]);
              onDone();
              return;
            }
            timer = window.setTimeout(poll, Math.max(1, started.interval) * 1000);
          } catch (failure) {
            setError(failure as CommandError);
          }
        };
        timer = window.setTimeout(poll, Math.max(1, started.interval) * 1000);
      } catch (failure) {
        setError(failure as CommandError);
      }
    })();
    return () => {
      stopped.current = true;
      window.clearTimeout(timer);
    };
  }, [kind, onDone, t]);

  async function copy() {
    if (!code) return;
    try {
      await navigator.clipboard.writeText(code.user_code);
    } catch {
      await call("copy_text_to_clipboard", { text: code.user_code }).catch(() => undefined);
    }
    setCopied(true);
  }

  function cancel() {
    stopped.current = true;
    if (code) void call("auth_cancel_login", { authProvider: kind, deviceCode: code.device_code }).catch(() => undefined);
    onDone();
  }

  return (
    <div className="device-code" role="group" aria-label={t("accounts.signIn")}>
      <ErrorNote error={error} title={t("accounts.signInFailed")} />
      {!code && !error ? <Loading /> : null}
      {code ? (
        <>
          <p>{t("accounts.enterCode")}</p>
          <div className="row">
            <code className="user-code" aria-label={t("accounts.code")}>
              {code.user_code}
            </code>
            <button type="button" onClick={copy}>
              {copied ? t("accounts.copied") : t("accounts.copy")}
            </button>
            <button type="button" onClick={() => void call("open_external", { url: code.verification_uri }).catch((failure) => setError(failure as CommandError))}>
              {t("accounts.openPage")}
            </button>
          </div>
          <p className="hint mono">{code.verification_uri}</p>
          {!error ? <p className="hint" role="status">{t("accounts.waiting")}</p> : null}
        </>
      ) : null}
      <div className="row end">
        <button type="button" onClick={cancel}>
          {t("common.cancel")}
        </button>
      </div>
    </div>
  );
}
