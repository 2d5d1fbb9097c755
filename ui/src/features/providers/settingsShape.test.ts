import { describe, expect, it } from "vitest";
import { tomlProblems } from "../../components/tomlProblems";

describe("TOML syntax errors", () => {
  it("are placed on the line that fails", () => {
    const text = 'a = 1\nb = "open\nc = 3\n';
    const [problem] = tomlProblems(text);
    expect(problem.severity).toBe("error");
    expect(text.slice(0, problem.from).split("\n").length).toBe(2);
  });
});
