import { describe, expect, it } from "vitest";
import { bucketLabel, labelledEvery, rangeStart, valueTicks } from "./chart";

describe("usage chart", () => {
  it("starts 7 days at local midnight six days back, 24 hours at the hour 23 hours back, and stays put within the hour", () => {
    const now = new Date(2026, 11, 28, 15, 42, 10);
    expect(new Date(rangeStart("week", now) * 1000)).toEqual(new Date(2026, 11, 22, 0, 0, 0));
    expect(new Date(rangeStart("month", now) * 1000)).toEqual(new Date(2026, 10, 29, 0, 0, 0));
    expect(new Date(rangeStart("day", now) * 1000)).toEqual(new Date(2026, 11, 27, 16, 0, 0));
    expect(rangeStart("day", new Date(2026, 11, 28, 15, 59, 59))).toBe(rangeStart("day", now));
  });

  it("gives round ticks that reach the largest value", () => {
    expect(valueTicks(0)).toEqual([0, 1]);
    expect(valueTicks(1)).toEqual([0, 1]);
    expect(valueTicks(7)).toEqual([0, 2, 4, 6, 8]);
    expect(valueTicks(100)).toEqual([0, 50, 100]);
    expect(valueTicks(1234)).toEqual([0, 500, 1000, 1500]);
  });

  it("labels a bucket by its own local time stamp, never shifted by the zone", () => {
    expect(bucketLabel("2026-12-22T00:00:00+13:00", false, "en-US")).toBe("Dec 22");
    expect(bucketLabel("2026-12-22T00:00:00-11:00", false, "en-US")).toBe("Dec 22");
    expect(bucketLabel("2026-12-22T14:00:00+01:00", true, "en-US")).toBe("14:00");
    expect(bucketLabel("2026-12-22", false, "zh-CN")).toBe("12月22日");
    expect([7, 24, 30].map(labelledEvery)).toEqual([1, 3, 4]);
  });
});
