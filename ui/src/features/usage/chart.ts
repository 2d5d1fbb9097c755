// The arithmetic of the Usage screen's time range and chart: which span a range asks for, the axis ticks,
// and the label of each bucket. The core answers one bucket a day (or an hour, over 24 hours), each dated
// by its local start ("2026-12-22T00:00:00+01:00").

export const RANGES = { day: 1, week: 7, month: 30 } as const;
export type Range = keyof typeof RANGES;

/**
 * The start of a range, in Unix seconds: the last 24 whole hours, or the last 7 or 30 local days counting
 * today. There is no end: each read runs up to now, so requests that arrive while the screen is open count.
 * Within one hour (or one day) the start stays the same, so the reads keep their keys.
 */
export function rangeStart(range: Range, now: Date): number {
  const start = new Date(now);
  if (range === "day") {
    start.setMinutes(0, 0, 0);
    start.setHours(start.getHours() - 23);
  } else {
    start.setHours(0, 0, 0, 0);
    start.setDate(start.getDate() - (RANGES[range] - 1));
  }
  return Math.floor(start.getTime() / 1000);
}

/** Round steps for a value axis from 0 to at least `most`: 0 and three to five more. */
export function valueTicks(most: number): number[] {
  if (most <= 0) return [0, 1];
  const rough = most / 4;
  const power = 10 ** Math.floor(Math.log10(rough));
  const step = [1, 2, 5, 10].map((m) => m * power).find((s) => s >= rough && Number.isInteger(s)) ?? Math.ceil(rough);
  const ticks = [];
  for (let value = 0; value < most + step; value += step) {
    ticks.push(value);
    if (value >= most) break;
  }
  return ticks;
}

/** A bucket's label from its local time stamp, read as written: "14:00" for an hour, "Dec 22" for a day. */
export function bucketLabel(stamp: string, hourly: boolean, locale: string): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?/.exec(stamp);
  if (!match) return stamp;
  const [, year, month, day, hour = "00", minute = "00"] = match;
  if (hourly) return `${hour}:${minute}`;
  const date = new Date(Date.UTC(Number(year), Number(month) - 1, Number(day), 12));
  return new Intl.DateTimeFormat(locale, { month: "short", day: "numeric", timeZone: "UTC" }).format(date);
}

/** Which buckets get a label along the time axis, so that labels never crowd: at most about eight. */
export function labelledEvery(buckets: number): number {
  return Math.max(1, Math.ceil(buckets / 8));
}
