// The local proxy: its status, which tools it has taken over, failover with each provider's health, time-outs
// and breakers, the request rectifiers and optimisers, and the outbound proxy.
import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { notify, notifyLeftUndone } from "../../components/notice";
import { useUnsaved } from "../../components/unsaved";
import { ActionsHeading, AppTabs, Ask, CoreText, Empty, ErrorNote, Field, Loading, OriginalText, Page, Section, Toggle } from "../../components/ui";
import { isToldKind, toldWords } from "../../core/told";
import { API_FORMATS, APP_NAMES, isTakenOver, TAKEOVER_APPS, type AppId } from "../../core/apps";
import type { CircuitBreakerStats, RequestFailure } from "../../core/generated/commands";
import { call, type AppProxyConfig, type GlobalProxyConfig } from "../../core/ipc";
import { pick, useAction, useCommand, useSaveShown } from "../../core/query";
import { releasedUnreachable } from "../providers/checks";
import { Optimisers } from "./Optimisers";
import { OutboundProxy } from "./OutboundProxy";
import { dateTime } from "../../core/dates";

type TakeoverApp = (typeof TAKEOVER_APPS)[number];

export function ProxyPage() {
  const { t } = useTranslation();
  return (
    <Page title={t("nav.proxy")}>
      <nav className="jump" aria-label={t("proxyPage.sections")}>
        {(["status", "takeover", "failover", "optimisers", "outbound"] as const).map((id) => (
          <a key={id} href={`#proxy-${id}`} onClick={(event) => { event.preventDefault(); document.getElementById(`proxy-${id}`)?.scrollIntoView({ block: "start" }); }}>
            {t(`proxyPage.jump.${id}`)}
          </a>
        ))}
      </nav>
      <div id="proxy-status">
        <ProxyStatusSection />
      </div>
      <div id="proxy-takeover">
        <Takeover />
      </div>
      <div id="proxy-failover">
        <Failover />
      </div>
      <div id="proxy-optimisers">
        <Optimisers />
      </div>
      <div id="proxy-outbound">
        <OutboundProxy />
      </div>
    </Page>
  );
}

/** Whether the fields a form shows differ from what is stored. */
function changedFrom<T extends object>(stored: T | undefined, draft: Partial<T> | null): boolean {
  if (!stored || !draft) return false;
  return Object.keys(draft).some((key) => JSON.stringify(stored[key as keyof T]) !== JSON.stringify(draft[key as keyof T]));
}

// What the server form shows; `proxyEnabled` is the proxy's own state, which Start and Stop change.
const SERVER_FIELDS = ["listenAddress", "listenPort", "enableLogging"] as const;
type ServerDraft = Pick<GlobalProxyConfig, (typeof SERVER_FIELDS)[number]>;

/** Whether the proxy could listen where the draft says: an IPv4 or IPv6 address as written, and a port from 0
 * (any free one) to 65535. */
function listenProblem(draft: ServerDraft): "address" | "port" | null {
  const address = draft.listenAddress.trim();
  const v4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(address);
  const v6 = address.includes(":") && /^[0-9a-fA-F:.]+$/.test(address);
  if (!(v4 ? v4.slice(1).every((part) => Number(part) <= 255) : v6)) return "address";
  if (!Number.isInteger(draft.listenPort) || draft.listenPort < 0 || draft.listenPort > 65535) return "port";
  return null;
}

/**
 * Before a takeover ends: the tools whose current provider speaks another format reach nothing with their own
 * settings back, and the person hears so first. `ask` goes on at once when none does.
 */
function useReleaseQuestion(): [(apps: readonly TakeoverApp[], go: () => void) => Promise<void>, ReactNode] {
  const { t } = useTranslation();
  const [asking, setAsking] = useState<{ found: Awaited<ReturnType<typeof releasedUnreachable>>; go: () => void } | null>(null);
  async function ask(apps: readonly TakeoverApp[], go: () => void) {
    const found = await releasedUnreachable(apps);
    if (found.length) setAsking({ found, go });
    else go();
  }
  const question = (
    <Ask
      open={asking !== null}
      onOpenChange={(open) => !open && setAsking(null)}
      title={t("proxy.releaseTitle")}
      text={t("proxy.releaseText")}
      action={t("proxy.releaseAction")}
      onConfirm={() => asking?.go()}
    >
      <ul className="dropped">
        {asking?.found.map(({ app, name, format }) => (
          <li key={app}>{t("proxy.releaseUnreachable", { app: APP_NAMES[app], name, format: API_FORMATS.find((known) => known.id === format)?.name ?? format })}</li>
        ))}
      </ul>
    </Ask>
  );
  return [ask, question];
}

/** A failure the mutation's state shows. */
const ignore = () => undefined;

function ProxyStatusSection() {
  const { t } = useTranslation();
  const status = useCommand("get_proxy_status", undefined, { refetchInterval: 3000 });
  const config = useCommand("get_global_proxy_config");
  const start = useAction("start_proxy_server", ["get_proxy_status", "get_proxy_takeover_status"]);
  const stop = useAction("stop_proxy_with_restore", ["get_proxy_status", "get_proxy_takeover_status"]);
  const save = useSaveShown("get_global_proxy_config", undefined, "update_global_proxy_config", (config) => ({ config }), ["get_proxy_status"]);
  const [draft, setDraft] = useState<ServerDraft | null>(null);
  const [problem, setProblem] = useState<"address" | "port" | null>(null);
  // What was refused is said until the field is changed.
  useEffect(() => setProblem(null), [draft]);
  useEffect(() => {
    if (config.data && !draft) setDraft(pick(config.data, SERVER_FIELDS));
  }, [config.data, draft]);
  useUnsaved(changedFrom(config.data, draft), t("proxy.unsavedServer"));
  const running = status.data?.running ?? false;
  const [askRelease, releaseQuestion] = useReleaseQuestion();
  // The notice follows the command's own answer, not the mutation's state: the state is reset as the proxy's
  // status changes (below), which may come first, and would take callbacks given to `mutate` with it. A failure
  // is shown from the state while it is not outgrown.
  const stopAndRestore = () =>
    stop.mutateAsync({}).then(({ warnings }) => {
      notify(t("feedback.proxyStopped"));
      notifyLeftUndone(warnings);
    }, ignore);
  const startProxy = () => start.mutateAsync({}).then(() => notify(t("feedback.proxyStarted")), ignore);
  // An address or port saved while the proxy runs moves its listener; where the move could not bind and the
  // previous listener was put back, it still listens where it started, and the screen says so beside it.
  const saved = config.data;
  const movesAtRestart = running && saved && status.data && (saved.listenAddress !== status.data.address || (saved.listenPort !== 0 && saved.listenPort !== status.data.port));
  // A failure to start means nothing once the proxy runs, and one to stop nothing once it is stopped.
  const { reset: resetStart } = start;
  const { reset: resetStop } = stop;
  useEffect(() => {
    if (running) resetStart();
    else resetStop();
  }, [running, resetStart, resetStop]);
  return (
    <Section
      title={t("proxy.status")}
      actions={
        running ? (
          <button
            type="button"
            onClick={() =>
              void call("get_proxy_takeover_status", {}).then(
                (taken) => askRelease(TAKEOVER_APPS.filter((app) => isTakenOver(taken, app)), stopAndRestore),
                () => void stopAndRestore(),
              )
            }
            disabled={stop.isPending}
          >
            {t("proxy.stop")}
          </button>
        ) : (
          <button type="button" className="primary" onClick={() => void startProxy()} disabled={start.isPending}>
            {t("proxy.start")}
          </button>
        )
      }
    >
      <ErrorNote error={status.error ?? (running ? null : start.error) ?? (running ? stop.error : null)} title={start.error ? t("proxyPage.startFailed") : undefined} />
      {releaseQuestion}
      {status.data ? (
        <dl className="facts stats">
          <div>
            <dt>{t("proxy.state")}</dt>
            <dd>
              <span className={running ? "badge good" : "badge"}>{running ? t("proxy.running") : t("proxy.stopped")}</span>
            </dd>
          </div>
          <div>
            <dt>{t("proxy.address")}</dt>
            <dd className="mono">{running ? `${status.data.address}:${status.data.port}` : "—"}</dd>
          </div>
          <div>
            <dt>{t("proxy.requests")}</dt>
            <dd>{status.data.total_requests}</dd>
          </div>
          <div>
            <dt>{t("proxy.successRate")}</dt>
            <dd>{status.data.total_requests ? `${Math.round(status.data.success_rate * 10) / 10}%` : "—"}</dd>
          </div>
          <div>
            <dt>{t("proxy.failovers")}</dt>
            <dd>{status.data.failover_count}</dd>
          </div>
          <div>
            <dt>{t("proxy.currentProvider")}</dt>
            <dd>{status.data.current_provider ?? "—"}</dd>
          </div>
          {status.data.last_error && running ? (
            <div className="wide">
              <dt>{t("proxy.lastError")}</dt>
              <dd>
                {status.data.last_failure ? <RequestFailureWords failure={status.data.last_failure} /> : null}
                <CoreText text={status.data.last_error} fallback={status.data.last_failure ? "" : t("proxy.lastErrorOther")} />
              </dd>
            </div>
          ) : null}
        </dl>
      ) : null}
      {movesAtRestart ? (
        <p className="note warn" role="status">
          {t("proxyPage.restartToMove", { now: `${status.data?.address}:${status.data?.port}`, saved: `${saved.listenAddress}:${saved.listenPort}` })}
        </p>
      ) : null}
      {running ? <ToolRows targets={status.data?.active_targets} /> : null}
      <ErrorNote error={config.error} />
      {draft ? (
        <form
          className="row"
          noValidate
          onSubmit={(event) => {
            event.preventDefault();
            const refused = listenProblem(draft);
            setProblem(refused);
            if (!refused) save.mutate(draft, { onSuccess: () => notify(t("feedback.proxySaved")) });
          }}
        >
          <Field label={t("proxy.listenAddress")}>{(id) => <input id={id} value={draft.listenAddress} aria-invalid={problem === "address" || undefined} onChange={(e) => setDraft({ ...draft, listenAddress: e.target.value })} />}</Field>
          <Field label={t("proxy.listenPort")}>{(id) => <input id={id} type="number" min={0} max={65535} value={Number.isNaN(draft.listenPort) ? "" : draft.listenPort} aria-invalid={problem === "port" || undefined} onChange={(e) => setDraft({ ...draft, listenPort: e.target.value === "" ? Number.NaN : Number(e.target.value) })} />}</Field>
          <Toggle checked={draft.enableLogging} onChange={(enableLogging) => setDraft({ ...draft, enableLogging })} label={t("proxy.logRequests")} />
          <button type="submit" className="primary" disabled={save.isPending}>
            {t("common.save")}
          </button>
        </form>
      ) : null}
      {draft && !draft.enableLogging ? <p className="hint">{t("proxy.recordingOff")}</p> : null}
      {draft && !isLoopbackAddress(draft.listenAddress) ? <p className="note warn" role="alert">{t("proxy.openAddressWarning")}</p> : null}
      {problem ? (
        <p className="field-error" role="alert">
          {problem === "address" ? t("proxyPage.badAddress", { address: draft?.listenAddress ?? "" }) : t("proxyPage.badPort")}
        </p>
      ) : null}
      <ErrorNote error={save.error} />
    </Section>
  );
}

/** One row a taken-over tool: the provider the proxy sends it to, and how its last request went. */
function ToolRows({ targets }: { targets: unknown }) {
  const { t } = useTranslation();
  const taken = useCommand("get_proxy_takeover_status");
  const apps = TAKEOVER_APPS.filter((app) => taken.data?.[app]);
  const serving = new Map((Array.isArray(targets) ? (targets as Target[]) : []).map((target) => [target.app_type, target]));
  if (!apps.length) return <p className="hint">{t("proxyPage.noneTaken")}</p>;
  return (
    <table className="table tool-rows">
      <caption className="sr-only">{t("proxyPage.perTool")}</caption>
      <thead>
        <tr>
          <th scope="col">{t("common.tool")}</th>
          <th scope="col">{t("proxy.provider")}</th>
          <th scope="col">{t("proxyPage.lastStatus")}</th>
        </tr>
      </thead>
      <tbody>
        {apps.map((app) => (
          <ToolRow key={app} app={app} serving={serving.get(app)} />
        ))}
      </tbody>
    </table>
  );
}

/** What the proxy's status says of a tool: the provider it is sent to. */
type Target = { app_type: string; provider_name: string };

/** The rows read to find a tool's last request through the proxy, among the imported sessions' rows. */
const LAST_REQUEST_ROWS = 20;

function ToolRow({ app, serving }: { app: TakeoverApp; serving?: Target }) {
  const { t } = useTranslation();
  const providers = useCommand("get_providers", { app });
  const current = useCommand("get_current_provider", { app });
  // The request log holds every request the proxy answered, the failed ones too.
  const logs = useCommand("get_request_logs", { filters: { appType: app }, page: 0, pageSize: LAST_REQUEST_ROWS }, { refetchInterval: 3000 });
  const name = serving?.provider_name ?? (current.data ? providers.data?.[current.data]?.name : undefined) ?? "—";
  const last = logs.data?.data.find((row) => !row.dataSource || row.dataSource === "proxy");
  return (
    <tr>
      <td>{APP_NAMES[app]}</td>
      <td>{name}</td>
      <td>
        {last ? (
          <span className="row tight">
            <span className={last.statusCode >= 200 && last.statusCode < 300 ? "badge good" : "badge bad"}>{last.statusCode}</span>
            <span className="muted">{dateTime(last.createdAt * 1000)}</span>
          </span>
        ) : (
          <span className="muted">{t("proxyPage.noRequestYet")}</span>
        )}
      </td>
    </tr>
  );
}

/** Only a loopback listener is out of other machines' reach. */
function isLoopbackAddress(address: string): boolean {
  const text = address.trim().toLowerCase();
  return text === "localhost" || text === "::1" || text === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(text);
}

function Takeover() {
  const { t } = useTranslation();
  const status = useCommand("get_proxy_takeover_status");
  const proxy = useCommand("get_proxy_status");
  const set = useAction("set_proxy_takeover_for_app", ["get_proxy_takeover_status", "get_proxy_status"]);
  const [askRelease, releaseQuestion] = useReleaseQuestion();
  async function change(app: TakeoverApp, enabled: boolean) {
    if (!enabled) return askRelease([app], () => void turn(app, enabled));
    return turn(app, enabled);
  }
  async function turn(app: TakeoverApp, enabled: boolean) {
    // Read now, not as last polled: the notice says whether this takeover started the proxy.
    const wasRunning = await call("get_proxy_status", {}).then((now) => now.running, () => proxy.data?.running ?? false);
    set.mutate(
      { appType: app, enabled },
      {
        onSuccess: ({ warnings }) => {
          notify(t(enabled ? (wasRunning ? "feedback.takenOver" : "feedback.takenOverStarted") : "feedback.released", { app: APP_NAMES[app] }));
          notifyLeftUndone(warnings);
        },
      },
    );
  }
  return (
    <Section title={t("proxy.takeover")}>
      <p className="hint">{t("proxy.takeoverAbout")}</p>
      <ErrorNote error={status.error ?? set.error} />
      {releaseQuestion}
      {status.data ? (
        <div className="toggle-grid">
          {TAKEOVER_APPS.map((app) => (
            <Toggle key={app} checked={Boolean(status.data[app])} busy={set.isPending} label={APP_NAMES[app]} onChange={(enabled) => void change(app, enabled)} />
          ))}
        </div>
      ) : null}
    </Section>
  );
}

function Failover() {
  const { t } = useTranslation();
  const [app, setApp] = useState<TakeoverApp>("claude");
  return (
    <Section title={t("proxy.failover")}>
      <AppTabs apps={TAKEOVER_APPS} value={app} onChange={setApp} names={APP_NAMES} label={t("common.tool")} />
      <FailoverFor key={app} app={app} />
    </Section>
  );
}

function FailoverFor({ app }: { app: TakeoverApp }) {
  const { t } = useTranslation();
  const auto = useCommand("get_auto_failover_enabled", { appType: app });
  const queue = useCommand("get_failover_queue", { appType: app });
  const available = useCommand("get_available_providers_for_failover", { appType: app });
  const setAuto = useAction("set_auto_failover_enabled", ["get_auto_failover_enabled"]);
  const add = useAction("add_to_failover_queue", ["get_failover_queue", "get_available_providers_for_failover"]);
  // The last one out of the queue turns failover off.
  const remove = useAction("remove_from_failover_queue", ["get_failover_queue", "get_available_providers_for_failover", "get_auto_failover_enabled"]);
  const [choice, setChoice] = useState("");
  const entries = queue.data ?? [];
  return (
    <div className="stack">
      <ErrorNote error={auto.error ?? queue.error ?? setAuto.error ?? add.error ?? remove.error} />
      {auto.isSuccess ? <Toggle checked={auto.data} label={t("proxy.autoFailover")} onChange={(enabled) => setAuto.mutate({ appType: app, enabled })} /> : null}
      {queue.isPending ? <Loading /> : null}
      {queue.isSuccess && !entries.length ? <Empty title={t("proxy.queueEmpty")} hint={t("proxy.queueEmptyHint")} /> : null}
      {entries.length ? (
        <table className="table">
          <caption className="sr-only">{t("proxy.queue")}</caption>
          <thead>
            <tr>
              <th scope="col">#</th>
              <th scope="col">{t("proxy.provider")}</th>
              <th scope="col">{t("proxy.health")}</th>
              <ActionsHeading />
            </tr>
          </thead>
          <tbody>
            {entries.map((entry, index) => (
              <tr key={entry.providerId}>
                <td>{index + 1}</td>
                <td>{entry.providerName}</td>
                <td>
                  <Health app={app} providerId={entry.providerId} />
                </td>
                <td className="actions">
                  <button type="button" className="ghost small" aria-label={t("proxyPage.removeFromQueue", { name: entry.providerName })} onClick={() => remove.mutate({ appType: app, providerId: entry.providerId })}>
                    {t("common.remove")}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {available.data?.length ? (
        <div className="row">
          <select aria-label={t("proxy.addToQueue")} value={choice} onChange={(e) => setChoice(e.target.value)}>
            <option value="">{t("proxy.chooseProvider")}</option>
            {available.data.map((provider) => (
              <option key={provider.id} value={provider.id}>
                {provider.name}
              </option>
            ))}
          </select>
          <button type="button" disabled={!choice} onClick={() => add.mutate({ appType: app, providerId: choice }, { onSuccess: () => setChoice("") })}>
            {t("proxy.addToQueue")}
          </button>
        </div>
      ) : null}
      <AppTimeouts app={app} />
    </div>
  );
}

/** What the proxy's own breaker says of the provider: off it ("open"), trying it again ("trial"), or sending to it; with
 * no breaker yet (the proxy is stopped, or has not sent to it) nothing holds it back. */
export function breakerState(stats: Pick<CircuitBreakerStats, "state"> | null | undefined): "closed" | "open" | "trial" {
  if (stats?.state === "open") return "open";
  if (stats?.state === "half_open") return "trial";
  return "closed";
}

function Health({ app, providerId }: { app: string; providerId: string }) {
  const { t } = useTranslation();
  const health = useCommand("get_provider_health", { providerId, appType: app }, { refetchInterval: 5000 });
  // The breaker as the proxy holds it, not as the stored health would suggest.
  const stats = useCommand("get_circuit_breaker_stats", { providerId, appType: app }, { refetchInterval: 5000 });
  const reset = useAction("reset_circuit_breaker", ["get_provider_health", "get_circuit_breaker_stats"]);
  if (health.error) return <span className="muted">{t("proxy.healthUnknown")}</span>;
  if (!health.data) return <span className="muted">…</span>;
  const failures = health.data.consecutive_failures;
  const breaker = breakerState(stats.data);
  const failedAt = health.data.last_failure_at ? dateTime(health.data.last_failure_at) : null;
  return (
    <div className="health">
      <span className="row tight">
        <span className={failures ? "badge bad" : "badge good"}>{failures ? t("proxy.unhealthy", { count: failures }) : t("proxy.healthy")}</span>
        <span className={breaker === "closed" ? "badge" : "badge warn"}>{t(`proxyPage.breaker.${breaker}`)}</span>
        {failures || breaker !== "closed" ? (
          <button type="button" className="ghost small" onClick={() => reset.mutate({ providerId, appType: app }, { onSuccess: () => notify(t("proxyPage.breakerReset")) })}>
            {t("proxy.resetBreaker")}
          </button>
        ) : null}
      </span>
      {failures && health.data.last_error ? (
        <small className="muted health-error">
          {failedAt ? <time dateTime={health.data.last_failure_at ?? undefined}>{failedAt}</time> : null}
          <CoreText text={health.data.last_error} told={health.data.last_error_told} fallback={t("proxy.lastErrorOther")} />
        </small>
      ) : null}
    </div>
  );
}

const NUMBERS = [
  { key: "maxRetries", label: "proxy.maxRetries" },
  { key: "streamingFirstByteTimeout", label: "proxy.firstByteTimeout" },
  { key: "streamingIdleTimeout", label: "proxy.idleTimeout" },
  { key: "nonStreamingTimeout", label: "proxy.nonStreamingTimeout" },
  { key: "circuitFailureThreshold", label: "proxy.failureThreshold" },
  { key: "circuitSuccessThreshold", label: "proxy.successThreshold" },
  { key: "circuitTimeoutSeconds", label: "proxy.breakerTimeout" },
  { key: "circuitErrorRateThreshold", label: "proxy.errorRate" },
  { key: "circuitMinRequests", label: "proxy.minRequests" },
] as const satisfies readonly { key: keyof AppProxyConfig; label: string }[];
// The form shows the numbers alone: takeover and failover are their own switches, saved as they flip.
const NUMBER_FIELDS = NUMBERS.map(({ key }) => key);
type TimeoutDraft = Pick<AppProxyConfig, (typeof NUMBERS)[number]["key"]>;

function AppTimeouts({ app }: { app: string }) {
  const { t } = useTranslation();
  const config = useCommand("get_proxy_config_for_app", { appType: app });
  const save = useSaveShown("get_proxy_config_for_app", { appType: app }, "update_proxy_config_for_app", (config) => ({ config }));
  const [draft, setDraft] = useState<TimeoutDraft | null>(null);
  useEffect(() => {
    if (config.data && !draft) setDraft(pick(config.data, NUMBER_FIELDS));
  }, [config.data, draft]);
  useUnsaved(changedFrom(config.data, draft), t("proxy.unsavedTimeouts", { app: APP_NAMES[app as AppId] ?? app }));
  return (
    <fieldset className="group">
      <legend>{t("proxy.timeouts")}</legend>
      <ErrorNote error={config.error} />
      {draft ? (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            save.mutate(draft, { onSuccess: () => notify(t("feedback.proxySaved")) });
          }}
        >
          <div className="number-grid">
            {NUMBERS.map(({ key, label }) => (
              <Field key={key} label={t(label)}>
                {(id) => <input id={id} type="number" min={0} step={key === "circuitErrorRateThreshold" ? 0.01 : 1} value={Number(draft[key])} onChange={(e) => setDraft({ ...draft, [key]: Number(e.target.value) })} />}
              </Field>
            ))}
          </div>
          <div className="row end">
            <button type="submit" className="primary" disabled={save.isPending}>
              {t("common.save")}
            </button>
          </div>
        </form>
      ) : null}
      <ErrorNote error={save.error} />
    </fieldset>
  );
}

/** Why the last request failed, in the window's words: how it ended, and each provider's attempt with the status
 * it answered or the connection's error. */
function RequestFailureWords({ failure }: { failure: RequestFailure }) {
  const { t } = useTranslation();
  const attempt = (reason: string, bare: boolean) => {
    const known = ["status", "timeout", "connection"].includes(reason) ? reason : "other";
    return bare && (known === "status" || known === "other") ? `${known}Bare` : known;
  };
  return (
    <div className="request-failure">
      <p>{t(`proxyPage.failure.${failure.how}`, { defaultValue: t("proxyPage.failure.failed") })}</p>
      {failure.attempts.length ? (
        <ul>
          {failure.attempts.map((tried, at) => {
            // What the proxy judged is said in the window's words, its own text of it under Details; the
            // upstream's words stand as they came.
            const judged = tried.told && isToldKind(tried.told.kind) ? toldWords(tried.told) : null;
            const detail = judged ?? tried.detail;
            return (
              <li key={at}>
                {t(`proxyPage.attempt.${attempt(tried.reason, !detail)}`, { provider: tried.provider_name, status: tried.status, detail })}
                {judged && tried.detail.trim() ? <OriginalText text={tried.detail} /> : null}
              </li>
            );
          })}
        </ul>
      ) : null}
    </div>
  );
}
