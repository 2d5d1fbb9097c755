import { describe, expect, it } from "vitest";
import { errorKind, errorPosition, inLanguage } from "./errors";

describe("error texts", () => {
  it("shows the half of a bilingual text that fits the window, and leaves other texts alone", () => {
    const pair = "Codex 配置缺失 config.toml (Codex config is missing config.toml)";
    expect(inLanguage(pair, "en")).toBe("Codex config is missing config.toml");
    expect(inLanguage(pair, "zh")).toBe("Codex 配置缺失 config.toml");
    expect(inLanguage("供应商不存在（Provider not found）", "en")).toBe("Provider not found");
    for (const plain of ["Invalid URL (missing scheme)", "启动代理服务器失败: 地址绑定失败: Address already in use", "配置错误 (见日志)"]) {
      expect(inLanguage(plain, "en")).toBe(plain);
    }
  });

  it("knows the common Chinese-only failures", () => {
    expect(errorKind("启动代理服务器失败: 地址绑定失败: Address already in use")).toBe("portInUse");
    expect(errorKind("初始化更新器失败: 未配置更新端点")).toBe("noUpdateChannel");
    expect(errorKind("解析 claude 备份失败: expected value at line 3 column 7")).toBe("fileParse");
    expect(errorKind("Invalid Codex config.toml: unexpected character")).toBe("fileParse");
    expect(errorKind("供应商不存在")).toBeNull();
  });

  it("reads where a parse error points", () => {
    expect(errorPosition("expected value at line 3 column 7")).toEqual({ line: 3, column: 7 });
    expect(errorPosition("TOML parse error at line 12, column 1")).toEqual({ line: 12, column: 1 });
    expect(errorPosition("第 4 行第 2 列")).toEqual({ line: 4, column: 2 });
    expect(errorPosition("no place")).toBeNull();
  });
});
