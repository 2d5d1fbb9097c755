// What the proxy's requests cost: totals, a chart over time, tables by provider and model, the request log
// with its filters and detail, and the model prices. The screen refreshes as requests are recorded.
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { AppTabs, Empty, ErrorNote, Loading, Modal, Page, Section } from "../../components/ui";
import { APP_NAMES, APPS } from "../../core/apps";
import type { LogFilters, RequestLog } from "../../core/ipc";
import { useCommand } from "../../core/query";
import { count, money, percent, when } from "./format";
import { Pricing } from "./Pricing";
import { SessionImport } from "./SessionImport";
import { TrendChart } from "./TrendChart";

const RANGES = { day: 1, week: 7, month: 30 } as const;
type Range = keyof typeof RANGES;

export function UsagePage() {
  const { t } = useTranslation();
  const [range, setRange] = useState<Range>("week");
  const [app, setApp] = useState("");
  // The window is fixed when the range is chosen, so each refresh asks for the same span.
  const filter = useMemo(() => {
    const endDate = Math.floor(Date.now() / 1000);
    return { startDate: endDate - RANGES[range] * 86400, endDate, ...(app ? { appType: app } : {}) };
  }, [range, app]);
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
      <Summary filter={filter} />
      <Trends filter={filter} />
      <div className="columns two">
        <ByProvider filter={filter} />
        <ByModel filter={filter} />
      </div>
      <RequestLogs appType={app} />
      <SessionImport />
      <Pricing />
    </Page>
  );
}

type Filter = { startDate: number; endDate: number; appType?: string };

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
          <dd>{count(data ? (data.realTotalTokens ?? data.totalInputTokens + data.totalOutputTokens) : undefined)}</dd>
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

function Trends({ filter }: { filter: Filter }) {
  const { t } = useTranslation();
  const trends = useCommand("get_usage_trends", filter);
  const days = trends.data ?? [];
  return (
    <Section title={t("usage.overTime")}>
      <ErrorNote error={trends.error} />
      {trends.isPending ? <Loading /> : null}
      {trends.isSuccess && !days.some((day) => day.requestCount) ? <Empty title={t("usage.noRequests")} hint={t("usage.noRequestsHint")} /> : null}
      {days.some((day) => day.requestCount) ? <TrendChart days={days} /> : null}
    </Section>
  );
}

function ByProvider({ filter }: { filter: Filter }) {
  const { t } = useTranslation();
  const stats = useCommand("get_provider_stats", filter);
  const rows = stats.data ?? [];
  return (
    <Section title={t("usage.byProvider")}>
      <ErrorNote error={stats.error} />
      {stats.isSuccess && !rows.length ? <Empty title={t("usage.noRequests")} hint={t("usage.noRequestsHint")} /> : null}
      {rows.length ? (
        <table className="table">
          <thead>
            <tr>
              <th scope="col">{t("usage.provider")}</th>
              <th scope="col" className="num">{t("usage.requests")}</th>
              <th scope="col" className="num">{t("usage.tokens")}</th>
              <th scope="col" className="num">{t("usage.cost")}</th>
              <th scope="col" className="num">{t("usage.successRate")}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => (
              <tr key={row.providerId}>
                <td>{row.providerName}</td>
                <td className="num">{count(row.requestCount)}</td>
                <td className="num">{count(row.totalTokens)}</td>
                <td className="num">{money(row.totalCost)}</td>
                <td className="num">{percent(row.successRate)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
    </Section>
  );
}

function ByModel({ filter }: { filter: Filter }) {
  const { t } = useTranslation();
  const stats = useCommand("get_model_stats", filter);
  const rows = stats.data ?? [];
  return (
    <Section title={t("usage.byModel")}>
      <ErrorNote error={stats.error} />
      {stats.isSuccess && !rows.length ? <Empty title={t("usage.noRequests")} hint={t("usage.noRequestsHint")} /> : null}
      {rows.length ? (
        <table className="table">
          <thead>
            <tr>
              <th scope="col">{t("usage.model")}</th>
              <th scope="col" className="num">{t("usage.requests")}</th>
              <th scope="col" className="num">{t("usage.tokens")}</th>
              <th scope="col" className="num">{t("usage.cost")}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => (
              <tr key={row.model}>
                <td className="mono">{row.model}</td>
                <td className="num">{count(row.requestCount)}</td>
                <td className="num">{count(row.totalTokens)}</td>
                <td className="num">{money(row.totalCost)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
    </Section>
  );
}

const PAGE_SIZE = 20;

function RequestLogs({ appType }: { appType: string }) {
  const { t } = useTranslation();
  const [page, setPage] = useState(0);
  const [provider, setProvider] = useState("");
  const [model, setModel] = useState("");
  const [status, setStatus] = useState("");
  const [open, setOpen] = useState<RequestLog | null>(null);
  const filters: LogFilters = {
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
      <div className="row" role="search" aria-label={t("usage.logFilters")}>
        <input aria-label={t("usage.provider")} placeholder={t("usage.provider")} value={provider} onChange={(e) => { setProvider(e.target.value); setPage(0); }} />
        <input aria-label={t("usage.model")} placeholder={t("usage.model")} value={model} onChange={(e) => { setModel(e.target.value); setPage(0); }} />
        <input aria-label={t("usage.status")} placeholder={t("usage.status")} inputMode="numeric" className="narrow" value={status} onChange={(e) => { setStatus(e.target.value); setPage(0); }} />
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
                <td>{row.providerName ?? row.providerId}</td>
                <td className="mono">{row.model}</td>
                <td className="num">
                  <span className={row.statusCode >= 200 && row.statusCode < 300 ? "badge good" : "badge bad"}>{row.statusCode}</span>
                </td>
                <td className="num">{count(row.inputTokens + row.outputTokens)}</td>
                <td className="num">{money(row.totalCostUsd)}</td>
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
  return (
    <>
      <ErrorNote error={detail.error} />
      {detail.isPending ? <Loading /> : null}
      {detail.isSuccess && !detail.data ? <p>{t("usage.detailGone")}</p> : null}
      {detail.data ? (
        <dl className="facts detail">
          {Object.entries(detail.data).map(([key, value]) => (
            <div key={key}>
              <dt>{key}</dt>
              <dd className="mono">{value === null || value === undefined ? "—" : key === "createdAt" ? when(Number(value)) : String(value)}</dd>
            </div>
          ))}
        </dl>
      ) : null}
    </>
  );
}
