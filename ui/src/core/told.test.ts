import { describe, expect, it } from "vitest";
import { toldKinds } from "./generated/commands";
import { en } from "./locales/en";
import { zh } from "./locales/zh";
import i18n from "./i18n";
import { toldList, toldWords, type ToldKind } from "./told";

// Every kind the core can tell, from the core's own table: each has words in both languages, and the words
// name only the parameters the core gives.
describe("the core's kinds", () => {
  const kinds = Object.entries(toldKinds) as [ToldKind, readonly string[]][];
  for (const [language, texts] of [["en", en.told], ["zh", zh.told]] as const) {
    it(`have words in ${language}`, () => {
      const words = texts as Record<string, string | undefined>;
      expect(kinds.filter(([kind]) => !words[kind]?.trim()).map(([kind]) => kind)).toEqual([]);
      const unknown = kinds.flatMap(([kind, params]) =>
        [...(words[kind] ?? "").matchAll(/\{\{(\w+)\}\}/g)].map((match) => match[1]).filter((name) => !params.includes(name)).map((name) => `${kind}.${name}`),
      );
      expect(unknown).toEqual([]);
      expect(Object.keys(words).filter((kind) => !(kind in toldKinds))).toEqual([]);
    });
  }

  it("are worded in the language in force when shown, a tool by its name", async () => {
    const told = { kind: "mcp_sync_failed" as const, params: { tool: "claude" } };
    await i18n.changeLanguage("en");
    expect(toldWords(told)).toMatch(/^Claude Code did not get its MCP servers/);
    await i18n.changeLanguage("zh");
    expect(toldWords(told)).toMatch(/^Claude Code 没有拿到它的 MCP 服务器/);
    expect(toldWords({ kind: "localized", params: { zh: "供应商不存在", en: "Provider not found" } })).toBe("供应商不存在");
    await i18n.changeLanguage("en");
  });

  it("name each tool of a list by its name, in the language's way of listing", async () => {
    const told = { kind: "tools_not_synced" as const, params: { tools: "claude,codex,MCP" } };
    expect(toldWords(told)).toMatch(/: Claude Code, Codex, MCP\./);
    await i18n.changeLanguage("zh");
    expect(toldWords(told)).toMatch(/：Claude Code、Codex、MCP。/);
    await i18n.changeLanguage("en");
  });

  it("name a kind of signed-in account by its name, and leave another service's name as it is", async () => {
    expect(toldWords({ kind: "no_signed_in_account", params: { service: "codex_oauth" } })).toBe("No ChatGPT (Codex) account is signed in. Sign one in under Accounts, then try again.");
    expect(toldWords({ kind: "auth_provider_unsupported", params: { service: "gitlab" } })).toMatch(/^Accounts of the kind gitlab /);
    await i18n.changeLanguage("zh");
    expect(toldWords({ kind: "no_signed_in_account", params: { service: "codex_oauth" } })).toMatch(/^没有已登录的 ChatGPT（Codex） 账号/);
    await i18n.changeLanguage("en");
  });

  it("word the reason of a warning after the warning, joined as the language joins sentences", async () => {
    const told = { kind: "takeover_not_taken_up" as const, params: { tool: "claude" }, reason: { kind: "port_in_use" as const, params: { port: "15721" } } };
    expect(toldWords(told)).toMatch(/^Claude Code could not be taken over again.*for now\. The proxy's port is in use by another program \(port 15721\)/);
    // A sentence without its stop, as the core's own words may be, is given one before the next.
    const unended = { kind: "localized" as const, params: { zh: "供应商不存在", en: "Provider not found" } };
    expect(toldList([unended, told])).toMatch(/^Provider not found\. Claude Code could not/);
    await i18n.changeLanguage("zh");
    expect(toldWords(told)).toMatch(/^Claude Code 未能再次被接管.*供应商。代理端口已被其他程序占用（端口 15721）/);
    expect(toldList([unended, told])).toMatch(/^供应商不存在。Claude Code 未能/);
    expect(toldWords(told)).not.toMatch(/。 /);
    await i18n.changeLanguage("en");
  });
});
