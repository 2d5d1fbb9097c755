// Every place a tool keeps its provider's key, crossed with every format the provider speaks: under takeover
// the real client completes its turn against the strict provider (which reads a key only from the header its
// format reads), and the client's live files hold the placeholder, never the key.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { Driver, requireProxy } from "./support/driver.mjs";
import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";
import { KEY, runClient, takeOver, withDriver } from "./support/real-clients.mjs";

await requireProxy(["set_proxy_takeover_for_app", "update_proxy_config", "start_proxy_server"]);

const formats = [
  { apiFormat: undefined, format: "anthropic" },
  { apiFormat: "openai_chat", format: "chat" },
  { apiFormat: "openai_responses", format: "responses" },
  { apiFormat: "gemini_native", format: "gemini" },
];

// Where a Claude Code provider may hold its key: a variable of its `env`, or a member at the top.
const claudePlaces = [
  ["env", "ANTHROPIC_AUTH_TOKEN"],
  ["env", "ANTHROPIC_API_KEY"],
  ["env", "OPENROUTER_API_KEY"],
  ["env", "OPENAI_API_KEY"],
  ["env", "GEMINI_API_KEY"],
  ["", "apiKey"],
  ["", "api_key"],
];

function claudeSettings(url, [holder, name]) {
  const settings = { env: { ANTHROPIC_BASE_URL: url } };
  if (holder) settings.env[name] = KEY;
  else settings[name] = KEY;
  return settings;
}

/** The turn went round with the provider's key in every request, and nothing the provider refused. */
function assertServed(run, provider, format) {
  const detail = `${run.stdout}\n${run.stderr}\n${JSON.stringify(provider.requests.map(({ path, status }) => ({ path, status })))}`;
  assert.equal(run.code, 0, detail);
  assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
  const model = provider.requests.filter((r) => r.format && r.format !== "models");
  assert.ok(model.length >= 2 && model.every((r) => r.format === format && r.status === 200), detail);
}

describe("a Claude Code provider's key, wherever it is held, reaches a provider of every format", { concurrency: 4 }, () => {
  for (const place of claudePlaces) {
    for (const { apiFormat, format } of formats) {
      test(`claude, its key in ${place.filter(Boolean).join(".")}, to a ${format} provider`, async () => {
        const provider = await FakeProvider.start({ key: KEY });
        try {
          await withDriver(async (driver) => {
            const record = { id: "fake", name: "Fake", settingsConfig: claudeSettings(provider.url, place), ...(apiFormat ? { meta: { apiFormat } } : {}) };
            assert.equal(await driver.call("add_provider", { app: "claude", provider: record }), true);
            await driver.call("switch_provider", { app: "claude", id: "fake" });
            await takeOver(driver, "claude");
            const live = readFileSync(join(driver.home, ".claude/settings.json"), "utf8");
            assert.ok(!live.includes(KEY), `the key is in Claude Code's settings under takeover: ${live}`);
            assertServed(await runClient("claude", driver.home, [provider]), provider, format);
            // Given back, the file holds the key where it was.
            assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: false }), { warnings: [] });
            const back = JSON.parse(readFileSync(join(driver.home, ".claude/settings.json"), "utf8"));
            assert.equal(place[0] ? back.env[place[1]] : back[place[1]], KEY, JSON.stringify(back));
          });
        } finally {
          await provider.close();
        }
      });
    }
  }
});

// A Codex provider whose table reads its key from a variable (`env_key`): under takeover the turn goes round
// whichever side holds the variable, Codex (whose key the proxy passes on) or this program (whose key the
// proxy sends, Codex then asked for none), and the live files never hold the key.
const VARIABLE = "QUILVANE_E2E_CODEX_KEY";

function codexSettings(url) {
  return {
    auth: {},
    config: `model_provider = "fake"\nmodel = "gpt-5"\n\n[model_providers.fake]\nname = "fake"\nbase_url = "${url}/v1"\nwire_api = "responses"\nenv_key = "${VARIABLE}"\n`,
  };
}

/** Takes Codex over on a port of its own; the answer names the variable where this program does not hold it. */
async function takeOverCodex(driver, programHolds) {
  const config = await driver.call("get_proxy_config");
  await driver.call("update_proxy_config", { config: { ...config, listen_port: 0 } });
  const answer = await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: true });
  const told = programHolds ? [] : [{ kind: "takeover_key_variable_unset", params: { tool: "codex", variable: VARIABLE }, detail: "" }];
  assert.deepEqual(answer.warnings, told);
}

describe("a Codex provider whose key comes from a variable, held by either side", { concurrency: 3 }, () => {
  test(`codex, ${VARIABLE} held by neither side: the takeover names it, and the provider is never asked`, async () => {
    const provider = await FakeProvider.start({ key: KEY });
    try {
      await withDriver(async (driver) => {
        const record = { id: "fake", name: "Fake", settingsConfig: codexSettings(provider.url) };
        assert.equal(await driver.call("add_provider", { app: "codex", provider: record }), true);
        await driver.call("switch_provider", { app: "codex", id: "fake" });
        await takeOverCodex(driver, false);
        const run = await runClient("codex", driver.home, [provider]);
        assert.notEqual(run.code, 0, run.output);
        assert.match(run.output, new RegExp(VARIABLE));
        assert.equal(provider.requests.filter((r) => r.format && r.format !== "models").length, 0);
      });
    } finally {
      await provider.close();
    }
  });
  for (const holder of ["codex", "quilvane", "both"]) {
    for (const { format } of formats.filter((f) => f.format !== "gemini")) {
      const codexFormat = { apiFormat: { anthropic: "anthropic", chat: "openai_chat" }[format] };
      test(`codex, ${VARIABLE} held by ${holder}, to a ${format} provider`, async () => {
        const provider = await FakeProvider.start({ key: KEY });
        const held = { [VARIABLE]: KEY };
        try {
          const driver = await Driver.start({ env: holder === "codex" ? {} : held });
          try {
            const record = { id: "fake", name: "Fake", settingsConfig: codexSettings(provider.url), ...(codexFormat.apiFormat ? { meta: { apiFormat: codexFormat.apiFormat } } : {}) };
            assert.equal(await driver.call("add_provider", { app: "codex", provider: record }), true);
            await driver.call("switch_provider", { app: "codex", id: "fake" });
            await takeOverCodex(driver, holder !== "codex");
            const files = ["config.toml", "auth.json"].map((file) => join(driver.home, ".codex", file)).filter((path) => existsSync(path));
            const live = files.map((path) => readFileSync(path, "utf8")).join("\n");
            assert.ok(!live.includes(KEY), live);
            const run = await runClient("codex", driver.home, [provider], undefined, holder === "quilvane" ? {} : held);
            assertServed(run, provider, format);
            // Given back, the files and the provider read the key from the variable as before.
            assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: false }), { warnings: [] });
            assert.match(readFileSync(join(driver.home, ".codex/config.toml"), "utf8"), new RegExp(`env_key = "${VARIABLE}"`));
            const stored = (await driver.call("get_providers", { app: "codex" })).fake;
            assert.match(stored.settingsConfig.config, new RegExp(`env_key = "${VARIABLE}"`));
          } finally {
            await driver.quit();
          }
        } finally {
          await provider.close();
        }
      });
    }
  }
});
