import { describe, expect, it } from "vitest";
import { dateTime, windowLocale } from "./dates";

describe("dates", () => {
  it("take the system's locale where it is in the window's language, else the language's own", () => {
    expect(windowLocale("en", ["en-GB", "de-DE"])).toBe("en-GB");
    expect(windowLocale("en", ["de-DE"])).toBe("en-US");
    expect(windowLocale("zh", ["en-US", "zh-TW"])).toBe("zh-TW");
    expect(windowLocale("zh", ["en-US"])).toBe("zh-CN");
  });

  it("read the same from seconds, milliseconds and the core's texts, and leave a text that is no date alone", () => {
    const moment = Date.UTC(2026, 11, 29, 15, 19, 41);
    const shown = dateTime(moment, "en-GB");
    expect(dateTime(new Date(moment).toISOString(), "en-GB")).toBe(shown);
    expect(shown).not.toMatch(/\d{4}-\d{2}-\d{2}|[AP]M/);
    expect(dateTime("soon", "en-GB")).toBe("soon");
  });
});
