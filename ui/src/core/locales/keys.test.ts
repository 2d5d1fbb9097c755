import { describe, expect, it } from "vitest";
import { en } from "./en";
import { zh } from "./zh";

// Every source file of the screens, as text.
const files = import.meta.glob(["../../**/*.ts", "../../**/*.tsx", "!../../**/*.test.ts"], { query: "?raw", import: "default", eager: true }) as Record<string, string>;

function has(texts: unknown, key: string): boolean {
  let node = texts as Record<string, unknown> | undefined;
  const parts = key.split(".");
  for (const part of parts.slice(0, -1)) node = node?.[part] as Record<string, unknown> | undefined;
  const last = parts[parts.length - 1];
  return typeof node?.[last] === "string" || typeof node?.[`${last}_other`] === "string";
}

describe("texts", () => {
  it("every fixed key the screens ask for has an English text (the Chinese ones are held to the same keys by type)", () => {
    const asked = Object.values(files).flatMap((text) => [...text.matchAll(/\bt\(\s*"([a-zA-Z0-9_.]+)"/g)].map((match) => match[1]));
    expect(asked.length).toBeGreaterThan(100);
    expect(asked.filter((key) => !has(en, key))).toEqual([]);
  });

  it("a sentence that points at Details names it as the fold does, in both languages", () => {
    const sentences = (texts: unknown): string[] => (typeof texts === "string" ? [texts] : Object.values(texts as object).flatMap(sentences));
    for (const [texts, label, pointer] of [[en, en.common.details, /under (\w+)/g], [zh, zh.common.details, /见“?([^”。；，]+)”?/g]] as const) {
      const named = sentences(texts).flatMap((text) => [...text.matchAll(pointer)].map((match) => match[1])).filter((name) => /^(Details|详)/.test(name));
      expect(named.length).toBeGreaterThan(10);
      expect(named.filter((name) => name !== label)).toEqual([]);
    }
  });
});
