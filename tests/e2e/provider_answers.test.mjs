// What the provider and project commands answer, in the order sent, on a home with no tool set up: the texts of their
// refusals, and the values of those that succeed without changing anything.
import assert from "node:assert/strict";
import { test } from "node:test";

import { Driver } from "./support/driver.mjs";

const calls = [
  ["get_current_provider", { app: " OpenCode " }, { ok: "" }],
  ["get_current_provider", { app: "codex" }, { ok: "" }],
  ["get_current_provider", { app: "nope" }, { error: /^不支持的应用标识: 'nope'。.*\(Unsupported app id: 'nope'\./ }],
  ["add_custom_endpoint", { app: "claude", providerId: "p", url: " // " }, { error: "URL 不能为空 (URL cannot be empty)" }],
  ["get_custom_endpoints", { app: "claude", providerId: "nobody" }, { ok: [] }],
  ["update_endpoint_last_used", { app: "claude", providerId: "nobody", url: "https://a.example" }, { ok: null }],
  ["switch_provider", { app: "claude", id: "nobody" }, { error: "供应商 nobody 不存在" }],
  ["switch_provider", { app: "pi", id: "nobody" }, { error: "无效输入: Pi provider 'nobody' not found" }],
  ["update_pi_provider_usage_script", { id: "nobody", usageScript: { enabled: false, language: "javascript", code: "" } }, { error: "供应商 nobody 不存在" }],
  ["remove_provider_from_live_config", { app: "claude", id: "p" }, { error: "App claude does not support remove from live config" }],
  ["import_default_config", { app: "claude" }, { error: "Claude Code 配置文件不存在 (Claude settings file is missing)" }],
  [
    "import_default_config",
    { app: "claude-desktop" },
    {
      error:
        "Claude Desktop 3P 配置不能通过通用导入读取，请使用“从 Claude 导入兼容供应商”。 (Claude Desktop 3P config " +
        "cannot be imported through the generic import flow. Use 'Import compatible providers from Claude' instead.)",
    },
  ],
  // Each tool's live files are missing: its own text, never an I/O error.
  ...Object.entries({
    claude: "Claude Code 配置文件不存在 (Claude settings file is missing)",
    "claude-desktop":
      "Claude Desktop 3P 配置不支持作为通用 live 配置导入，请使用“从 Claude 导入兼容供应商”。 (Claude Desktop 3P " +
      "configuration cannot be imported as a generic live config. Use 'Import compatible providers from Claude' instead.)",
    codex: "Codex 配置文件不存在 (Codex configuration is missing)",
    gemini: "Gemini .env 文件不存在 (Gemini .env file not found)",
    grokbuild: "Grok Build 配置文件不存在 (Grok Build configuration file not found)",
    opencode: "OpenCode 配置文件不存在 (OpenCode configuration file not found)",
    openclaw: "OpenClaw 配置文件不存在 (OpenClaw configuration file not found)",
    hermes: "Hermes 配置文件不存在 (Hermes configuration file not found)",
    pi: "无效输入: Pi providers are read from Pi's native models file",
  }).map(([app, error]) => ["read_live_provider_settings", { app }, { error }]),
  ["queryProviderUsage", { app: "claude", providerId: "nobody" }, { error: "供应商不存在: nobody (Provider not found: nobody)" }],
  ["testUsageScript", { app: "claude", providerId: "nobody", scriptCode: "1" }, { error: "供应商不存在: nobody (Provider not found: nobody)" }],
  ["extract_common_config_snippet", { appType: "opencode" }, { error: "No current provider" }],
  ["extract_common_config_snippet", { appType: "codex", settingsConfig: '{"config":"a = "}' }, { error: /^TOML parse error: / }],
  ["get_universal_provider", { id: "nobody" }, { ok: null }],
  ["sync_universal_provider", { id: "nobody" }, { error: "统一供应商 nobody 不存在" }],
  // The seeds are there from the first start: a second ensure adds nothing.
  ["ensure_codex_official_provider", {}, { ok: false }],
  ["delete_provider", { app: "codex", id: "codex-official" }, { ok: true }],
  ["ensure_codex_official_provider", {}, { ok: true }],
  ["ensure_codex_official_provider", {}, { ok: false }],
  ["ensure_grokbuild_official_provider", {}, { ok: false }],
  ["ensure_claude_desktop_official_provider", {}, { ok: false }],
  // Projects (profiles) of the provider service.
  ["create_profile", { name: "  ", scope: "codex" }, { error: "无效输入: Profile name is empty" }],
  ["create_profile", { name: "x", scope: "Claude" }, { error: "无效输入: Unknown profile scope: Claude" }],
  ["clear_current_profile", { scope: "claude_desktop" }, { error: "无效输入: Unknown profile scope: claude_desktop" }],
  ["update_profile", { id: "nobody" }, { error: "无效输入: Profile not found: nobody" }],
  ["apply_profile", { id: "nobody", scope: "codex" }, { error: "无效输入: Profile not found: nobody" }],
  ["delete_profile", { id: "nobody" }, { ok: null }],
  ["list_profiles", {}, { ok: { profiles: [], currentIds: { claude: null, claudeDesktop: null, codex: null } } }],
  [
    "test_api_endpoints",
    { urls: ["   ", "example.com"], timeoutSecs: 0 },
    {
      ok: [
        { url: "   ", latency: null, status: null, error: "URL 不能为空" },
        { url: "example.com", latency: null, status: null, error: /^URL 无效: / },
      ],
    },
  ],
];

/** Compares an answer with the expected one, where a regular expression stands for a text it must match. */
function matches(actual, expected, where) {
  if (expected instanceof RegExp) return assert.match(actual, expected, where);
  if (Array.isArray(expected)) {
    assert.equal(actual.length, expected.length, where);
    return expected.forEach((item, i) => matches(actual[i], item, `${where}[${i}]`));
  }
  if (expected !== null && typeof expected === "object") {
    assert.deepEqual(Object.keys(actual), Object.keys(expected), where);
    for (const key of Object.keys(expected)) matches(actual[key], expected[key], `${where}.${key}`);
    return;
  }
  assert.equal(actual, expected, where);
}

test("the provider commands answer their texts and values", async () => {
  const driver = await Driver.start();
  try {
    for (const [command, args, expected] of calls) {
      const answer = await driver.request({ command, args });
      const got = "error" in answer ? { error: answer.error } : { ok: answer.ok };
      matches(got, expected, `${command} ${JSON.stringify(args)}`);
    }
  } finally {
    await driver.quit();
  }
});
