// What the proxy's requests cost: totals, a chart over time, tables by provider and model, the request log
// with its filters and detail, and the model prices. The screen refreshes as requests are recorded.
import { useEffect, useMemo, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import type { TFunction } from "i18next";
import { AppTabs, CoreText, Empty, ErrorNote, Loading, Modal, OriginalText, Page, Section } from "../../components/ui";
import { APP_NAMES, APPS, type AppId } from "../../core/apps";
import type { CommandError, LogFilters, RequestLog } from "../../core/ipc";
import { useCommand } from "../../core/query";
import { RANGES, rangeStart, type Range } from "./chart";
import { count, money, percent, when } from "./format";
import { Pricing } from "./Pricing";
import { SessionImport } from "./SessionImport";
import { TrendChart } from "./TrendChart";

export function UsagePage() {
  const { t } = useTranslation();
  const [range, setRange] = useState<Range>("week");
  const [app, setApp] = useState("");
  // The range has a start and no end: every read, and every refresh that a recorded request brings, runs up
  // to now. A clock moves the start on when the hour (or the day) turns.
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 60_000);
    return () => clearInterval(timer);
  }, []);
  const startDate = rangeStart(range, now);
  const filter = useMemo(() => ({ startDate, ...(app ? { appType: app } : {}) }), [startDate, app]);
  return (
    <Page
      title={t("nav.usage")}
      actions={
        <div className="row tight">
          <select aria-label={t("usage.tool")} value={app} onChange={(e) => setApp(e.target.value)}>
            <option value="">{t("usage.allTools")}</option>
            {APPS.map((id) => (
              <option key={id} value={id}>
                {APP_NAMES[id]}
              </option>
            ))}
          </select>
          <AppTabs apps={Object.keys(RANGES) as Range[]} value={range} onChange={setRange} names={{ day: t("usage.ranges.day"), week: t("usage.ranges.week"), month: t("usage.ranges.month") }} label={t("usage.range")} className="segmented" />
        </div>
      }
    >
      <RecordingNotice />
      <Summary filter={filter} />
      <Trends filter={filter} hourly={range === "day"} />
      <div className="columns two">
        <ByProvider filter={filter} />
        <ByModel filter={filter} />
      </div>
      <RequestLogs appType={app} startDate={startDate} />
      <SessionImport />
      <Pricing />
    </Page>
  );
}

type Filter = { startDate: number; endDate?: number; appType?: string };

/** Says so while a full disk keeps requests' usage out of the database, and what could not be kept. */
function RecordingNotice() {
  const { t } = useTranslation();
  const status = useCommand("get_usage_recording_status", undefined, { refetchInterval: 5_000 }).data;
  if (!status || (status.recording && status.lostRows === 0)) return null;
  return (
    <div role="alert" className="note warn">
      {status.recording ? null : (
        <>
          <strong>{t("usage.notRecording")}</strong>
          <p>{t("usage.notRecordingText", { count: status.heldRows })}</p>
          {status.error ? <OriginalText text={status.error} /> : null}
        </>
      )}
      {status.lostRows > 0 ? <p>{t("usage.lostRows", { count: status.lostRows })}</p> : null}
    </div>
  );
}

function Summary({ filter }: { filter: Filter }) {
  const { t } = useTranslation();
  const summary = useCommand("get_usage_summary", filter);
  const data = summary.data;
  return (
    <section className="section" aria-label={t("usage.totals")}>
      <ErrorNote error={summary.error} />
      <dl className="tiles">
        <div className="tile">
          <dt>{t("usage.requests")}</dt>
          <dd>{count(data?.totalRequests)}</dd>
        </div>
        <div className="tile">
          <dt>{t("usage.cost")}</dt>
          <dd>{money(data?.totalCost)}</dd>
        </div>
        <div className="tile">
          <dt>{t("usage.tokens")}</dt>
          {/* Counted as the tables beneath count them: what went in and came out; reads from the cache apart. */}
          <dd>{count(data ? data.totalInputTokens + data.totalOutputTokens : undefined)}</dd>
          <dd className="tile-note">{t("usage.tokensMeaning", { cache: count(data?.totalCacheReadTokens ?? 0) })}</dd>
        </div>
        <div className="tile">
          <dt>{t("usage.successRate")}</dt>
          <dd>{data?.totalRequests ? percent(data.successRate) : "—"}</dd>
        </div>
        <div className="tile">
          <dt>{t("usage.cacheHits")}</dt>
          <dd>{data?.cacheHitRate !== undefined && data.totalRequests ? percent(data.cacheHitRate * 100) : "—"}</dd>
        </div>
      </dl>
    </section>
  );
}

function Trends({ filter, hourly }: { filter: Filter; hourly: boolean }) {
  const { t } = useTranslation();
  const trends = useCommand("get_usage_trends", filter);
  const days = trends.data ?? [];
  return (
    <Section title={t("usage.overTime")}>
      <ErrorNote error={trends.error} />
      {trends.isPending ? <Loading /> : null}
      {trends.isSuccess && !days.some((day) => day.requestCount) ? <Empty title={t("usage.noRequests")} hint={t("usage.noRequestsHint")} /> : null}
      {days.some((day) => day.requestCount) ? <TrendChart days={days} hourly={hourly} /> : null}
    </Section>
  );
}

type Totals = { requestCount: number; totalTokens: number; totalCost: string; priced: boolean };

/** The filter's totals by one key: each row's own first cell, its requests, tokens and cost, and any `more` cells. */
function TotalsTable<Row extends Totals>({ title, stats, keyHead, moreHead, rowKey, keyCell, more }: { title: string; stats: { data?: Row[]; error: CommandError | Error | null; isSuccess: boolean }; keyHead: string; moreHead?: ReactNode; rowKey: (row: Row) => string; keyCell: (row: Row) => ReactNode; more?: (row: Row) => ReactNode }) {
  const { t } = useTranslation();
  const rows = stats.data ?? [];
  return (
    <Section title={title}>
      <ErrorNote error={stats.error} />
      {stats.isSuccess && !rows.length ? <Empty title={t("usage.noRequests")} hint={t("usage.noRequestsHint")} /> : null}
      {rows.length ? (
        <table className="table">
          <thead>
            <tr>
              <th scope="col">{keyHead}</th>
              <th scope="col" className="num">{t("usage.requests")}</th>
              <th scope="col" className="num">{t("usage.tokens")}</th>
              <th scope="col" className="num">{t("usage.cost")}</th>
              {moreHead}
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => (
              <tr key={rowKey(row)}>
                {keyCell(row)}
                <td className="num">{count(row.requestCount)}</td>
                <td className="num">{count(row.totalTokens)}</td>
                <td className="num">{row.priced === false ? <NoPrice /> : money(row.totalCost)}</td>
                {more?.(row)}
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
    </Section>
  );
}

function ByProvider({ filter }: { filter: Filter }) {
  const { t } = useTranslation();
  const stats = useCommand("get_provider_stats", filter);
  return (
    <TotalsTable
      title={t("usage.byProvider")}
      stats={stats}
      keyHead={t("usage.provider")}
      moreHead={
        <th scope="col" className="num">
          {t("usage.successRate")}
        </th>
      }
      rowKey={(row) => `${row.appType}/${row.providerId}`}
      keyCell={(row) => (
        <td>
          {providerLabel(row.providerId, row.providerName, t)}
          {/* Two tools may each have a provider of the same name. */}
          <span className="muted small"> · {APP_NAMES[row.appType as AppId] ?? row.appType}</span>
        </td>
      )}
      more={(row) => <td className="num">{percent(row.successRate)}</td>}
    />
  );
}

function ByModel({ filter }: { filter: Filter }) {
  const { t } = useTranslation();
  const stats = useCommand("get_model_stats", filter);
  return <TotalsTable title={t("usage.byModel")} stats={stats} keyHead={t("usage.model")} rowKey={(row) => row.model} keyCell={(row) => <td className="mono">{row.model}</td>} />;
}

const PAGE_SIZE = 20;
const STATUS_CODES = ["200", "400", "401", "403", "404", "429", "500", "502", "503", "504"] as const;

/** What a failed request's status means, in a sentence. */
export function statusMeaning(code: number): string | null {
  if (code >= 200 && code < 300) return null;
  if (code === 401 || code === 403) return "refused";
  if (code === 404) return "notFound";
  if (code === 429) return "limited";
  if (code === 408 || code === 504) return "timeout";
  if (code >= 500) return "upstream";
  if (code >= 400) return "rejected";
  return "other";
}

/** The requests of the range chosen above (it has a start and runs up to now), filtered further here. */
function RequestLogs({ appType, startDate }: { appType: string; startDate: number }) {
  const { t } = useTranslation();
  const [page, setPage] = useState(0);
  const [provider, setProvider] = useState("");
  const [model, setModel] = useState("");
  const [status, setStatus] = useState("");
  const [open, setOpen] = useState<RequestLog | null>(null);
  // Another range, or another tool, starts at its first page.
  useEffect(() => setPage(0), [startDate, appType]);
  const filters: LogFilters = {
    startDate,
    ...(appType ? { appType } : {}),
    ...(provider.trim() ? { providerName: provider.trim() } : {}),
    ...(model.trim() ? { model: model.trim() } : {}),
    ...(/^\d{3}$/.test(status) ? { statusCode: Number(status) } : {}),
  };
  const logs = useCommand("get_request_logs", { filters, page, pageSize: PAGE_SIZE });
  const rows = logs.data?.data ?? [];
  const pages = Math.max(1, Math.ceil((logs.data?.total ?? 0) / PAGE_SIZE));
  return (
    <Section title={t("usage.requestLog")}>
      <p className="hint">{t("usage.logFollowsRange")}</p>
      <div className="row" role="search" aria-label={t("usage.logFilters")}>
        <input aria-label={t("usage.provider")} placeholder={t("usage.provider")} value={provider} onChange={(e) => { setProvider(e.target.value); setPage(0); }} />
        <input aria-label={t("usage.model")} placeholder={t("usage.model")} value={model} onChange={(e) => { setModel(e.target.value); setPage(0); }} />
        <select aria-label={t("usage.status")} value={status} onChange={(e) => { setStatus(e.target.value); setPage(0); }}>
          <option value="">{t("chart.anyStatus")}</option>
          {STATUS_CODES.map((code) => (
            <option key={code} value={code}>
              {code} {t(`chart.status.${code}`)}
            </option>
          ))}
        </select>
      </div>
      <ErrorNote error={logs.error} />
      {logs.isSuccess && !rows.length ? <Empty title={t("usage.noLogs")} hint={t("usage.noLogsHint")} /> : null}
      {rows.length ? (
        <div className="table-wrap">
        <table className="table log-table">
          <thead>
            <tr>
              <th scope="col">{t("usage.time")}</th>
              <th scope="col">{t("usage.tool")}</th>
              <th scope="col">{t("usage.provider")}</th>
              <th scope="col">{t("usage.model")}</th>
              <th scope="col" className="num">{t("usage.status")}</th>
              <th scope="col" className="num">{t("usage.tokens")}</th>
              <th scope="col" className="num">{t("usage.cost")}</th>
              <th scope="col" className="num">{t("usage.latency")}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => (
              <tr key={row.requestId}>
                <td>
                  <button type="button" className="link" onClick={() => setOpen(row)} aria-label={t("usage.openDetail", { time: when(row.createdAt) })}>
                    {when(row.createdAt)}
                  </button>
                </td>
                <td>{APP_NAMES[row.appType as keyof typeof APP_NAMES] ?? row.appType}</td>
                <td>{providerLabel(row.providerId, row.providerName ?? row.providerId, t)}</td>
                <td className="mono">{row.model}</td>
                <td className="num">
                  <span className={row.statusCode >= 200 && row.statusCode < 300 ? "badge good" : "badge bad"}>{row.statusCode}</span>
                </td>
                <td className="num">{count(row.inputTokens + row.outputTokens)}</td>
                <td className="num">{row.priced === false ? <NoPrice /> : money(row.totalCostUsd)}</td>
                <td className="num">{row.latencyMs} ms</td>
              </tr>
            ))}
          </tbody>
        </table>
        </div>
      ) : null}
      {logs.data && logs.data.total > PAGE_SIZE ? (
        <nav className="row end" aria-label={t("usage.pages")}>
          <button type="button" className="small" disabled={page === 0} onClick={() => setPage(page - 1)}>
            {t("usage.previous")}
          </button>
          <span>{t("usage.pageOf", { page: page + 1, pages })}</span>
          <button type="button" className="small" disabled={page + 1 >= pages} onClick={() => setPage(page + 1)}>
            {t("usage.next")}
          </button>
        </nav>
      ) : null}
      <Modal open={open !== null} onOpenChange={(next) => !next && setOpen(null)} title={t("usage.detail")} wide>
        {open ? <RequestDetail requestId={open.requestId} /> : null}
      </Modal>
    </Section>
  );
}

function RequestDetail({ requestId }: { requestId: string }) {
  const { t } = useTranslation();
  const detail = useCommand("get_request_detail", { requestId });
  const row = detail.data;
  const meaning = row ? statusMeaning(row.statusCode) : null;
  return (
    <>
      <ErrorNote error={detail.error} />
      {detail.isPending ? <Loading /> : null}
      {detail.isSuccess && !row ? <p>{t("usage.detailGone")}</p> : null}
      {row ? (
        <>
          <dl className="facts summary">
            <div>
              <dt>{t("usage.status")}</dt>
              <dd>
                <span className={row.statusCode >= 200 && row.statusCode < 300 ? "badge good" : "badge bad"}>{row.statusCode}</span>
              </dd>
            </div>
            <div>
              <dt>{t("usage.provider")}</dt>
              <dd>{providerLabel(row.providerId, row.providerName ?? row.providerId, t)}</dd>
            </div>
            <div>
              <dt>{t("usage.model")}</dt>
              <dd className="mono">{row.model}</dd>
            </div>
            <div>
              <dt>{t("usage.tokens")}</dt>
              <dd>{t("chart.tokensInOut", { input: count(row.inputTokens), output: count(row.outputTokens), cache: count(row.cacheReadTokens) })}</dd>
            </div>
            <div>
              <dt>{t("usage.cost")}</dt>
              <dd>{row.priced === false ? <NoPrice /> : money(row.totalCostUsd)}</dd>
            </div>
            <div>
              <dt>{t("usage.latency")}</dt>
              <dd>{row.firstTokenMs ? t("chart.latencyFirst", { ms: row.latencyMs, first: row.firstTokenMs }) : `${row.latencyMs} ms`}</dd>
            </div>
            {meaning || row.errorMessage ? (
              <div className="wide">
                <dt>{t("chart.whatHappened")}</dt>
                <dd>
                  {meaning ? <span>{t(`chart.meaning.${meaning}`)} </span> : null}
                  {row.errorMessage ? <CoreText className="core-text" text={row.errorMessage} told={row.errorTold} fallback={t("usage.upstreamSaid")} /> : null}
                </dd>
              </div>
            ) : null}
          </dl>
          <details className="raw-details">
            <summary>{t("chart.details")}</summary>
            <dl className="facts detail">
              {Object.entries(row).map(([key, value]) => (
                <div key={key}>
                  <dt>{key}</dt>
                  <dd className="mono">{value === null || value === undefined ? "—" : key === "createdAt" ? when(Number(value)) : String(value)}</dd>
                </div>
              ))}
            </dl>
          </details>
        </>
      ) : null}
    </>
  );
}

/** A cost of zero that means the model has no price, not a free request. */
function NoPrice() {
  const { t } = useTranslation();
  return <span className="muted">{t("usage.noPrice")}</span>;
}

/** The core names the rows imported from a tool's sessions "<tool> (Session)"; the window says it in its language. */
function providerLabel(id: string, name: string, t: TFunction): string {
  const session = /^_(?:[a-z]+_)?session$/.test(id) ? / \(Session\)$/.exec(name) : null;
  return session ? t("usage.sessionRow", { tool: name.slice(0, session.index) }) : name;
}
