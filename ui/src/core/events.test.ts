import { describe, expect, it } from "vitest";
import { EVENTS } from "./events";
import { coreEvents } from "./generated/commands";

// The core's own list of its events: each has a row of what the window does with it, and no row is of an event
// the core does not send.
describe("the core's events", () => {
  it("each have a row, and every row is of one", () => {
    const rows = new Set(EVENTS.map((row) => row.event));
    expect(coreEvents.filter((event) => !rows.has(event))).toEqual([]);
    expect([...rows].filter((event) => !(coreEvents as readonly string[]).includes(event))).toEqual([]);
  });
});
