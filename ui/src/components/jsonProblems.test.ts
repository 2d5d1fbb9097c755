import { describe, expect, it } from "vitest";
import i18n from "../core/i18n";
import { jsonProblem } from "./jsonProblems";

describe("JSON problems", () => {
  it("accepts what JSON.parse accepts", () => {
    for (const text of ['{"a": [1, -2.5e3, true, false, null, "x\\n\\u00e9"]}', "[]", " 3 ", '""']) {
      expect(JSON.parse(text)).toBeDefined();
      expect(jsonProblem(text)).toBeNull();
    }
  });

  it("points at the line and column of the mistake, saying what is wrong in the window's language", async () => {
    await i18n.changeLanguage("en");
    expect(jsonProblem('{\n  "a": 1\n  "b": 2\n}')).toMatchObject({ line: 3, column: 3, message: "Expected ',' or '}'" });
    expect(jsonProblem('{\n  "a": 1,\n}')).toMatchObject({ line: 3, column: 1, message: "Expected a key in double quotes" });
    expect(jsonProblem('{"a": tru}')).toMatchObject({ line: 1, column: 7 });
    expect(jsonProblem('{"a": "x')).toMatchObject({ message: "Unclosed string" });
    expect(jsonProblem("{} x")).toMatchObject({ column: 4, message: "Unexpected text after the end" });
    expect(jsonProblem("")).toMatchObject({ line: 1, column: 1, message: "The text ends too early" });
    await i18n.changeLanguage("zh");
    expect(jsonProblem('{\n  "a": 1\n  "b": 2\n}')).toMatchObject({ line: 3, column: 3, message: "此处应为“,”或“}”" });
    await i18n.changeLanguage("en");
  });
});
