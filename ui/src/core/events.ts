// The core's events and what the window does with each (`events.json`, which the window test reads too).
import table from "./events.json";
import type { CommandName } from "./ipc";

export interface EventRow {
  event: string;
  /** For `provider-switched`: the `source` the row is about; null for a switch without one. */
  source?: string | null;
  /** Whether the person asked for what the event tells (a click of theirs); else the window says it in words. */
  asked: boolean;
  shows: "notice" | "banner" | "dialog" | "refresh" | "progress" | "output";
  refreshes?: CommandName[];
}

export const EVENTS = table.events as EventRow[];

/** The row of an event with its payload's `source`. */
export function eventRow(event: string, source: unknown): EventRow | undefined {
  const rows = EVENTS.filter((row) => row.event === event);
  return rows.find((row) => row.source === source) ?? rows.find((row) => row.source === null || row.source === undefined);
}
