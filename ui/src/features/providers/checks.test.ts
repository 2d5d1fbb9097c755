import { describe, expect, it } from "vitest";
import type { AppId } from "../../core/apps";
import { checkFields, droppedBySwitch, formatRoute, needsProxy } from "./checks";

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

  it("names what a switch would drop from the live file, and nothing the target or its snippet keeps", () => {
    const live = { env: { ANTHROPIC_AUTH_TOKEN: "a", ANTHROPIC_BASE_URL: "https://a", DISABLE_TELEMETRY: "1" }, permissions: { allow: ["Bash(ls)"] }, myOwnKey: 7 };
    const bare = { id: "b", name: "B", settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: "b" } } };
    expect(droppedBySwitch("claude", live, bare, '{"permissions":{}}')).toEqual(["permissions", "myOwnKey", "env.DISABLE_TELEMETRY"]);
    const taking = { ...bare, meta: { commonConfigEnabled: true } };
    expect(droppedBySwitch("claude", live, taking, '{"permissions":{"allow":[]},"myOwnKey":7,"env":{"DISABLE_TELEMETRY":"1"}}')).toEqual([]);
    const gemini = { env: { GEMINI_API_KEY: "a", MY_FLAG: "1" }, config: { theme: "Dracula", mcpServers: {} } };
    expect(droppedBySwitch("gemini", gemini, { id: "g", name: "G", settingsConfig: { env: { GEMINI_API_KEY: "b" }, config: { theme: "x" } } }, null)).toEqual(["env.MY_FLAG"]);
    const codexLive = { auth: {}, config: 'model_provider = "a"\nmodel = "gpt-5"\napproval_policy = "never"\n\n[model_providers.a]\nname = "a"\n\n[profiles.fast]\nmodel = "o4"\n\n[mcp_servers.x]\ncommand = "x"\n' };
    const codexTarget = { id: "c", name: "C", settingsConfig: { config: 'model_provider = "b"\n\n[model_providers.b]\nname = "b"\n' } };
    expect(droppedBySwitch("codex", codexLive, codexTarget, null)).toEqual(["approval_policy", "profiles"]);
    expect(droppedBySwitch("codex", codexLive, { ...codexTarget, meta: { commonConfigEnabled: true } }, 'approval_policy = "never"\n[profiles.fast]\nmodel = "o4"\n')).toEqual([]);
    expect(droppedBySwitch("codex", { config: "not toml [" }, codexTarget, null)).toEqual([]);
    expect(droppedBySwitch("opencode", { x: 1 }, bare, null)).toEqual([]);
  });
});
