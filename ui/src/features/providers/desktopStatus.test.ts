import { describe, expect, it } from "vitest";
import { desktopState } from "./desktopStatus";

describe("Claude Desktop's state", () => {
  it("names the first thing that stands in the way", () => {
    const ready = { supported: true, configured: true, mode: "direct", proxyRunning: false, expectedBaseUrl: "https://a", actualBaseUrl: "https://a", missingRouteMappings: false, staleRawModels: false };
    expect(desktopState(ready)).toBe("ready");
    expect(desktopState({ ...ready, supported: false })).toBe("notSupported");
    expect(desktopState({ ...ready, configured: false })).toBe("notSetUp");
    expect(desktopState({ ...ready, mode: "proxy" })).toBe("needsProxy");
    expect(desktopState({ ...ready, mode: "proxy", proxyRunning: true })).toBe("ready");
    expect(desktopState({ ...ready, actualBaseUrl: "https://b" })).toBe("drifted");
    expect(desktopState({ ...ready, missingRouteMappings: true, staleRawModels: true })).toBe("missingRoutes");
    expect(desktopState({ ...ready, staleRawModels: true })).toBe("staleModels");
  });
});
