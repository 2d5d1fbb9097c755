import { afterEach, describe, expect, it } from "vitest";
import i18n from "../core/i18n";
import { tomlProblems } from "./tomlProblems";

describe("TOML problems", () => {
  afterEach(() => i18n.changeLanguage("en"));

  it("marks the place the parser names and says what is wrong in the window's language, never the parser's English", async () => {
    const cases: [string, number, number, string, string][] = [
      ["a = 1\na = 2", 2, 1, "This key or table is defined already", "此键或表已定义过"],
      ['model = "gpt', 1, 9, "Unclosed string", "字符串没有结束"],
      ["a = [1 2]", 1, 8, "Expected ',' or the end of the array or table", "此处应为“,”或数组、表的结尾"],
      ["a = 1 b", 1, 7, "Expected the end of the line after the value", "值之后应换行"],
      ["a b = 1", 1, 3, "Not a valid key", "键无效"],
      ["model = = broken", 1, 9, "Expected a value", "此处应为一个值"],
      ["a = 01", 1, 5, "Not a valid number", "数字无效"],
      ["[[x]\n", 1, 5, "Unclosed table heading", "表头没有结束"],
    ];
    for (const [text, line, column, english, chinese] of cases) {
      await i18n.changeLanguage("en");
      const [mark] = tomlProblems(text);
      expect(mark.message, text).toBe(`Line ${line}, column ${column}: ${english}`);
      expect(mark.from, text).toBe(text.split("\n").slice(0, line - 1).join("\n").length + (line > 1 ? 1 : 0) + column - 1);
      await i18n.changeLanguage("zh");
      expect(tomlProblems(text)[0].message, text).toBe(`第 ${line} 行第 ${column} 列：${chinese}`);
    }
    expect(tomlProblems('model = "gpt-5"\n[x]\ny = 1\n')).toEqual([]);
  });
});
