import { describe, expect, it } from "vitest";
import { changedFields } from "./settingsShape";

const read = { url: "https://a.example", key: "sk-a", model: "m" };

describe("the fields a save writes", () => {
  it("names only those changed since they were read", () => {
    const cases: [Partial<typeof read>, Partial<typeof read>][] = [
      [{}, {}],
      [{ url: "https://b.example" }, { url: "https://b.example" }],
      // A field emptied by the person is a change: it is written, and the core takes it out.
      [{ key: "" }, { key: "" }],
      [{ url: "u", key: "k", model: "" }, { url: "u", key: "k", model: "" }],
    ];
    for (const [edit, written] of cases) expect(changedFields(read, { ...read, ...edit })).toEqual(written);
  });
});
