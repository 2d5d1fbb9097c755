import { describe, expect, it } from "vitest";
import { breakerState } from "./ProxyPage";

describe("breaker state", () => {
  const config = { circuitFailureThreshold: 4, circuitTimeoutSeconds: 60 };
  const health = (failures: number, at?: string) => ({ provider_id: "p", app_type: "claude", is_healthy: true, consecutive_failures: failures, last_failure_at: at ?? null });
  const now = Date.parse("2026-12-28T12:00:00Z");
  it("opens at the threshold, whatever the stored health flag says, and half opens after the time-out", () => {
    expect(breakerState(health(3, "2026-12-28T11:59:50Z"), config, now)).toBe("closed");
    expect(breakerState(health(6, "2026-12-28T11:59:50Z"), config, now)).toBe("open");
    expect(breakerState(health(6, "2026-12-28T11:58:00Z"), config, now)).toBe("trial");
    expect(breakerState(health(6), config, now)).toBe("open");
    expect(breakerState(health(6), undefined, now)).toBe("closed");
  });
});
