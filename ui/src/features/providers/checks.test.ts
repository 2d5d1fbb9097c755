import { describe, expect, it } from "vitest";
import type { AppId } from "../../core/apps";
import { checkFields, formatRoute, needsProxy } from "./checks";

describe("provider checks", () => {
  it("finds every problem of the everyday fields at once", () => {
    expect(checkFields({ name: "", url: "", key: "" }, { address: true, key: true })).toEqual({ name: "nameRequired", url: "urlRequired", key: "keyRequired" });
    expect(checkFields({ name: "A", url: "relay.example", key: "k" }, { address: true, key: true })).toEqual({ url: "urlInvalid" });
    expect(checkFields({ name: "A", url: "https://relay.example/v1", key: "" }, { address: true, key: false })).toEqual({});
    expect(checkFields({ name: " ", url: "", key: "" }, { address: false, key: false })).toEqual({ name: "nameRequired" });
  });

  it("knows which formats the tool reaches directly, which only through the proxy, and which not at all", () => {
    const cases: [AppId, string, ReturnType<typeof formatRoute>][] = [
      ["claude", "openai_chat", "takeover"],
      ["claude", "gemini_native", "takeover"],
      ["claude", "anthropic", "direct"],
      ["claude", "", "direct"],
      ["codex", "anthropic", "takeover"],
      ["codex", "gemini_native", "none"],
      // Gemini CLI's requests are passed on in its own format: no provider of another format is reached.
      ["gemini", "openai_chat", "none"],
      ["gemini", "anthropic", "none"],
      ["gemini", "gemini_native", "direct"],
      ["opencode", "anthropic", "direct"],
    ];
    for (const [app, format, route] of cases) {
      expect(formatRoute(app, format), `${app} to ${format}`).toBe(route);
      expect(needsProxy(app, format), `${app} to ${format}`).toBe(route === "takeover");
    }
  });
});
