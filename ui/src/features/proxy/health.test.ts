import { describe, expect, it } from "vitest";
import { breakerState } from "./ProxyPage";

describe("breaker state", () => {
  it("is what the proxy's breaker says, and closed where the proxy has none", () => {
    const cases: [Parameters<typeof breakerState>[0], ReturnType<typeof breakerState>][] = [
      [{ state: "open" }, "open"],
      [{ state: "half_open" }, "trial"],
      [{ state: "closed" }, "closed"],
      [null, "closed"],
      [undefined, "closed"],
    ];
    for (const [stats, state] of cases) expect(breakerState(stats)).toBe(state);
  });
});
