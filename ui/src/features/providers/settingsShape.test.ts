import { parse } from "smol-toml";
import { describe, expect, it } from "vitest";
import { tomlProblems } from "../../components/tomlProblems";
import { codexToml, readSimple, writeSimple } from "./settingsShape";

const fields = { url: "https://relay.test/v1", key: "sk-1", model: "m-1" };

describe("the three everyday fields", () => {
  it.each(["claude", "claude-desktop", "gemini", "codex", "opencode", "openclaw", "pi"] as const)("%s: written, read back, and the rest kept", (app) => {
    const start = { keep: { nested: [1, 2] }, env: { OTHER: "x" } };
    const written = writeSimple(app, start, fields, { id: "relay", name: "Relay" });
    expect(readSimple(app, written)).toEqual(fields);
    expect(written.keep).toEqual({ nested: [1, 2] });
    expect((written.env as Record<string, string>).OTHER).toBe("x");
    expect(start).toEqual({ keep: { nested: [1, 2] }, env: { OTHER: "x" } });
  });

  it("clears a field that is emptied, and leaves Claude's other variables", () => {
    const config = { env: { ANTHROPIC_BASE_URL: "a", ANTHROPIC_AUTH_TOKEN: "k", ANTHROPIC_MODEL: "m", API_TIMEOUT_MS: "1" } };
    expect(writeSimple("claude", config, { url: "b", key: "", model: "" }, { id: "x", name: "x" })).toEqual({ env: { ANTHROPIC_BASE_URL: "b", API_TIMEOUT_MS: "1" } });
  });

  it("edits Codex's config.toml in place, keeping its comments and tables", () => {
    const toml = '# mine\nmodel_provider = "relay"\nmodel = "old"\n\n[model_providers.relay]\nbase_url = "https://old.test"\n\n[mcp_servers.x]\ncommand = "y"\n';
    const written = writeSimple("codex", { config: toml }, fields, { id: "relay", name: "Relay" });
    const text = written.config as string;
    expect(text.startsWith("# mine\n")).toBe(true);
    expect(parse(text)).toMatchObject({ model: "m-1", model_providers: { relay: { base_url: fields.url } }, mcp_servers: { x: { command: "y" } } });
  });

  it("makes a new Codex provider's config.toml that parses and names a safe table", () => {
    const text = codexToml("my relay.1", 'Say "hi"', "https://r.test", "m");
    expect(tomlProblems(text)).toEqual([]);
    expect(parse(text)).toMatchObject({ model_provider: "my_relay_1", model_providers: { my_relay_1: { name: 'Say "hi"', base_url: "https://r.test" } } });
  });
});

describe("TOML syntax errors", () => {
  it("are placed on the line that fails", () => {
    const text = 'a = 1\nb = "open\nc = 3\n';
    const [problem] = tomlProblems(text);
    expect(problem.severity).toBe("error");
    expect(text.slice(0, problem.from).split("\n").length).toBe(2);
  });
});
