import { describe, expect, it } from "vitest";
import { definitionFrom } from "./McpPage";

describe("an MCP server from the simple fields", () => {
  it("splits a command line into the program and its arguments", () => {
    expect(definitionFrom("stdio", "  npx -y  srv --flag ", "")).toEqual({ type: "stdio", command: "npx", args: ["-y", "srv", "--flag"] });
  });
  it("takes an address for http and sse", () => {
    expect(definitionFrom("http", "ignored", " https://m.test/mcp ")).toEqual({ type: "http", url: "https://m.test/mcp" });
    expect(definitionFrom("sse", "", "https://m.test/sse")).toEqual({ type: "sse", url: "https://m.test/sse" });
  });
});
