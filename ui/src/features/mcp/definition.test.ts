import { describe, expect, it } from "vitest";
import { commandLine, commandWords, definitionFrom, pairsFrom, pairsText, UnclosedQuote } from "./McpPage";

describe("an MCP server from the simple fields", () => {
  it("splits a command line into the program and its arguments", () => {
    expect(definitionFrom("stdio", "  npx -y  srv --flag ", "")).toEqual({ type: "stdio", command: "npx", args: ["-y", "srv", "--flag"] });
  });
  it("reads quotes and backslashes as a shell does, and shows the words back so that they read the same", () => {
    const cases: [string, string[]][] = [
      ['npx -y weather-mcp --city "New York"', ["npx", "-y", "weather-mcp", "--city", "New York"]],
      ["node 'C:\\Program Files\\srv.js' --name='a b'", ["node", "C:\\Program Files\\srv.js", "--name=a b"]],
      ['srv "say \\"hi\\"" \'$HOME\' a\\ b "" x', ["srv", 'say "hi"', "$HOME", "a b", "", "x"]],
      ["srv \"it's\" 'it'\\''s'", ["srv", "it's", "it's"]],
      ["  spaced\tout  ", ["spaced", "out"]],
    ];
    for (const [line, words] of cases) {
      expect(commandWords(line)).toEqual(words);
      expect(commandWords(commandLine(words))).toEqual(words);
    }
    expect(commandLine(["npx", "weather-mcp", "--city", "New York"])).toBe("npx weather-mcp --city 'New York'");
    for (const open of ['srv "New York', "srv 'New"]) expect(() => commandWords(open)).toThrow(UnclosedQuote);
  });
  it("takes an address for http and sse", () => {
    expect(definitionFrom("http", "ignored", " https://m.test/mcp ")).toEqual({ type: "http", url: "https://m.test/mcp" });
    expect(definitionFrom("sse", "", "https://m.test/sse")).toEqual({ type: "sse", url: "https://m.test/sse" });
  });
  it("keeps the variables, the headers and every member the fields do not show of a stored server", () => {
    const stored = { type: "stdio", command: "npx", args: ["srv"], env: { API_KEY: "k=1", MODE: "" }, cwd: "/srv", timeout: 30 };
    const env = pairsText(stored.env, "=");
    expect(env).toBe("API_KEY=k=1\nMODE=");
    expect(definitionFrom("stdio", "npx srv --debug", "", env, stored)).toEqual({ ...stored, args: ["srv", "--debug"] });
    const remote = { type: "http", url: "https://m.test/mcp", headers: { Authorization: "Bearer a:b" } };
    const headers = pairsText(remote.headers, ":");
    expect(headers).toBe("Authorization: Bearer a:b");
    expect(definitionFrom("http", "", remote.url, headers, remote)).toEqual(remote);
    // Blank lines are no entries; emptied fields leave the member out.
    expect(pairsFrom("\n A = 1 \n\n", "=")).toEqual({ A: "1" });
    expect(definitionFrom("stdio", "srv", "", "", stored)).toEqual({ type: "stdio", command: "srv", args: [], cwd: "/srv", timeout: 30 });
  });
});
