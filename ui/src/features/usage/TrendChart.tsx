// Requests over the chosen range as bars, one a bucket, drawn in SVG with a labelled value axis and time
// axis; a bar's numbers show on hover, and the whole series is in a table for screen readers.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import type { DailyUsage } from "../../core/ipc";
import { bucketLabel, labelledEvery, valueTicks } from "./chart";
import { count, money } from "./format";

const WIDTH = 640;
const HEIGHT = 170;
const LEFT = 44;
const RIGHT = 8;
const TOP = 10;
const BOTTOM = 34;

export function TrendChart({ days, hourly }: { days: DailyUsage[]; hourly: boolean }) {
  const { t, i18n } = useTranslation();
  const [hovered, setHovered] = useState<number | null>(null);
  const locale = i18n.language === "zh" ? "zh-CN" : "en-US";
  const ticks = valueTicks(Math.max(0, ...days.map((day) => day.requestCount)));
  const top = ticks[ticks.length - 1];
  const plotWidth = WIDTH - LEFT - RIGHT;
  const plotHeight = HEIGHT - TOP - BOTTOM;
  const step = plotWidth / Math.max(1, days.length);
  const bar = Math.max(2, Math.min(36, step * 0.7));
  const every = labelledEvery(days.length);
  const y = (value: number) => TOP + plotHeight - (value / top) * plotHeight;
  const shown = hovered !== null ? days[hovered] : null;
  const label = (day: DailyUsage) => bucketLabel(day.date, hourly, locale);
  return (
    <figure className="chart">
      <svg viewBox={`0 0 ${WIDTH} ${HEIGHT}`} role="img" aria-label={hourly ? t("chart.labelHourly") : t("usage.chartLabel")} onMouseLeave={() => setHovered(null)}>
        {ticks.map((tick) => (
          <g key={tick} className="y-tick">
            <line x1={LEFT} x2={WIDTH - RIGHT} y1={y(tick)} y2={y(tick)} className={tick === 0 ? "axis" : "grid"} />
            <text x={LEFT - 6} y={y(tick) + 3} textAnchor="end" className="tick">
              {count(tick)}
            </text>
          </g>
        ))}
        <text className="axis-title" x={10} y={TOP + plotHeight / 2} transform={`rotate(-90 10 ${TOP + plotHeight / 2})`} textAnchor="middle">
          {t("usage.requests")}
        </text>
        {days.map((day, index) => {
          const x = LEFT + index * step + (step - bar) / 2;
          const h = (day.requestCount / top) * plotHeight;
          return (
            <g key={day.date} className="bucket" data-date={day.date} onMouseEnter={() => setHovered(index)}>
              {/* The whole column answers the pointer, so that small bars are easy to hover. */}
              <rect x={LEFT + index * step} y={TOP} width={step} height={plotHeight} className="hit" />
              <rect x={x} y={TOP + plotHeight - h} width={bar} height={h} rx="2" className={hovered === index ? "bar active" : "bar"} />
              {index % every === 0 ? (
                <text x={x + bar / 2} y={HEIGHT - BOTTOM + 14} textAnchor="middle" className="tick x-label">
                  {label(day)}
                </text>
              ) : null}
            </g>
          );
        })}
        <text className="axis-title" x={LEFT + plotWidth / 2} y={HEIGHT - 4} textAnchor="middle">
          {hourly ? t("chart.hour") : t("usage.date")}
        </text>
      </svg>
      <div className="chart-readout" aria-hidden="true">
        {shown ? t("chart.readout", { when: label(shown), requests: count(shown.requestCount), tokens: count(shown.totalTokens), cost: money(shown.totalCost) }) : t("chart.hoverHint")}
      </div>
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
              <td>{label(day)}</td>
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
