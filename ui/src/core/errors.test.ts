import { describe, expect, it } from "vitest";
import { errorKind, errorPosition, errorValues, inLanguage } from "./errors";

describe("error texts", () => {
  it("shows the half of a bilingual text that fits the window, and leaves other texts alone", () => {
    const pair = "Codex 配置缺失 config.toml (Codex config is missing config.toml)";
    expect(inLanguage(pair, "en")).toBe("Codex config is missing config.toml");
    expect(inLanguage(pair, "zh")).toBe("Codex 配置缺失 config.toml");
    expect(inLanguage("供应商不存在（Provider not found）", "en")).toBe("Provider not found");
    const quoted = '上游错误 (状态码 503): Some("{\\"error\\":{\\"message\\":\\"down\\"}}")';
    for (const plain of ["Invalid URL (missing scheme)", "启动代理服务器失败: 地址绑定失败: Address already in use", "配置错误 (见日志)", quoted]) {
      expect(inLanguage(plain, "en")).toBe(plain);
    }
    // An English message after the core's Chinese label is the English window's whole text, never cut at its brackets.
    expect(inLanguage("无效输入: Endpoint is required (either in URL or config file)", "en")).toBe("Endpoint is required (either in URL or config file)");
    expect(inLanguage("导入失败: Endpoint is required (either in URL or config file)", "en")).toBe("导入失败: Endpoint is required (either in URL or config file)");
  });

  it("knows the common Chinese-only failures", () => {
    expect(errorKind("启动代理服务器失败: 地址绑定失败: Address already in use")).toBe("portInUse");
    expect(errorKind("初始化更新器失败: 未配置更新端点")).toBe("noUpdateChannel");
    expect(errorKind("解析 claude 备份失败: expected value at line 3 column 7")).toBe("fileParse");
    expect(errorKind("Invalid Codex config.toml: unexpected character")).toBe("fileParse");
    expect(errorKind("供应商不存在")).toBeNull();
  });

  it("names the cause of a failure whose raw text is the only thing that helps", () => {
    const cases: [string, string | null, Record<string, string>][] = [
      ["GitHub 设备码请求失败: Could not resolve host: github.com", "noNetwork", {}],
      ["Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused", "noNetwork", {}],
      ["打开终端失败: Working folder not found: /home/me/gone", "folderMissing", {}],
      ["上游 HTTP 500: internal error", "upstreamStatus", { status: "500" }],
      ['上游错误 (状态码 503): {"error":{"message":"down"}}', "upstreamStatus", { status: "503" }],
      ['上游错误 (状态码 503): Some("{\\"error\\":{\\"message\\":\\"down\\"}}")', "upstreamStatus", { status: "503" }],
      ["上游错误 (状态码 401): bad key", "upstreamRefusedKey", { status: "401" }],
      ["上游 HTTP 401: invalid api key", "upstreamRefusedKey", { status: "401" }],
      ["请求超时: 流式响应首包超时: 30s（上游未返回响应头）", "upstreamTimeout", {}],
      ["上游 HTTP 200", null, { status: "200" }],
    ];
    for (const [text, kind, values] of cases) {
      expect(errorKind(text), text).toBe(kind);
      expect(errorValues(text), text).toEqual(values);
    }
  });

  it("reads where a parse error points", () => {
    expect(errorPosition("expected value at line 3 column 7")).toEqual({ line: 3, column: 7 });
    expect(errorPosition("TOML parse error at line 12, column 1")).toEqual({ line: 12, column: 1 });
    expect(errorPosition("第 4 行第 2 列")).toEqual({ line: 4, column: 2 });
    expect(errorPosition("no place")).toBeNull();
  });
});
