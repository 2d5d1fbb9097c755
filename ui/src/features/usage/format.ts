// Numbers as the usage screens show them. Costs arrive as decimal text and are shown, never summed here.
import { dateTime } from "../../core/dates";

export function money(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === "") return "—";
  const text = String(value);
  const [whole, fraction = ""] = text.split(".");
  const cents = (fraction + "0000").slice(0, 4);
  return `$${whole}.${cents}`;
}

export function count(value: number | null | undefined): string {
  if (value === null || value === undefined) return "—";
  if (Math.abs(value) >= 1_000_000) return `${(value / 1_000_000).toFixed(1)}M`;
  if (Math.abs(value) >= 10_000) return `${(value / 1000).toFixed(1)}k`;
  return value.toLocaleString("en-US");
}

export function percent(value: number | null | undefined): string {
  if (value === null || value === undefined) return "—";
  return `${Math.round(value * 10) / 10}%`;
}

/** Unix seconds as local date and time, in the window's one format. */
export function when(seconds: number): string {
  return dateTime(seconds * 1000);
}

/** A decimal price as text with at least two decimals and no trailing zeros past them: "3" → "3.00", "0.075000" → "0.075". */
export function price(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === "") return "—";
  const text = String(value);
  if (!/^-?\d+(\.\d+)?$/.test(text)) return text;
  const [whole, fraction = ""] = text.split(".");
  const trimmed = fraction.replace(/0+$/, "");
  return `${whole}.${trimmed.padEnd(2, "0")}`;
}
