// Requests per day as bars, drawn in SVG, with the numbers in a table for screen readers.
import { useTranslation } from "react-i18next";
import type { DailyUsage } from "../../core/ipc";
import { count, money } from "./format";

export function TrendChart({ days }: { days: DailyUsage[] }) {
  const { t } = useTranslation();
  const width = 640;
  const height = 120;
  const most = Math.max(1, ...days.map((day) => day.requestCount));
  const step = width / Math.max(1, days.length);
  const bar = Math.max(2, Math.min(28, step * 0.7));
  return (
    <figure className="chart">
      <svg viewBox={`0 0 ${width} ${height + 18}`} role="img" aria-label={t("usage.chartLabel")}>
        <line x1="0" y1={height} x2={width} y2={height} className="axis" />
        {days.map((day, index) => {
          const h = (day.requestCount / most) * (height - 8);
          const x = index * step + (step - bar) / 2;
          return (
            <g key={day.date}>
              <rect x={x} y={height - h} width={bar} height={h} rx="2" className="bar">
                <title>{`${day.date}: ${day.requestCount} · ${money(day.totalCost)}`}</title>
              </rect>
              {days.length <= 14 || index % Math.ceil(days.length / 10) === 0 ? (
                <text x={x + bar / 2} y={height + 13} textAnchor="middle" className="tick">
                  {day.date.slice(5)}
                </text>
              ) : null}
            </g>
          );
        })}
      </svg>
      <table className="sr-only">
        <caption>{t("usage.chartLabel")}</caption>
        <thead>
          <tr>
            <th scope="col">{t("usage.date")}</th>
            <th scope="col">{t("usage.requests")}</th>
            <th scope="col">{t("usage.tokens")}</th>
            <th scope="col">{t("usage.cost")}</th>
          </tr>
        </thead>
        <tbody>
          {days.map((day) => (
            <tr key={day.date}>
              <td>{day.date}</td>
              <td>{day.requestCount}</td>
              <td>{count(day.totalTokens)}</td>
              <td>{money(day.totalCost)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </figure>
  );
}
